// The benchmark's own definitions of the libc file calls. A definition in the
// executable takes the place of libc's for the static ISAM library and for
// the shared SQLite library alike, so every call either engine makes is
// counted on its way to the kernel; each one makes the system call itself.
// Only this program has them: the layer and polykeep use libc's.
#define _GNU_SOURCE
#include "bench/syscount.h"

#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int counting;
static uint64_t counts[kSysKinds];

void SyscountStart(void) {
  for (int i = 0; i < kSysKinds; ++i) counts[i] = 0;
  counting = 1;
}

void SyscountStop(void) { counting = 0; }

void SyscountGet(uint64_t out[kSysKinds]) {
  for (int i = 0; i < kSysKinds; ++i) out[i] = counts[i];
}

static inline void Count(int kind) {
  if (counting) ++counts[kind];
}

// syscall() returns -1 with errno set, as the libc calls do.
ssize_t pread(int fd, void* buf, size_t n, off_t off) {
  Count(kSysRead);
  return syscall(SYS_pread64, fd, buf, n, off);
}
ssize_t pread64(int fd, void* buf, size_t n, off_t off) {
  Count(kSysRead);
  return syscall(SYS_pread64, fd, buf, n, off);
}
ssize_t read(int fd, void* buf, size_t n) {
  Count(kSysRead);
  return syscall(SYS_read, fd, buf, n);
}
// Whether a descriptor was opened with O_DSYNC (its writes are the syncs),
// asked once per descriptor number and forgotten at its close: 0 not
// known yet, 1 no, 2 yes.
static signed char dsync[4096];
static int WriteKind(int fd) {
  if (fd < 0 || fd >= (int)sizeof dsync) return kSysWrite;
  if (dsync[fd] == 0) dsync[fd] = (syscall(SYS_fcntl, fd, F_GETFL) & O_DSYNC) == O_DSYNC ? 2 : 1;
  return dsync[fd] == 2 ? kSysSync : kSysWrite;
}
int close(int fd) {
  if (fd >= 0 && fd < (int)sizeof dsync) dsync[fd] = 0;
  return (int)syscall(SYS_close, fd);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  Count(WriteKind(fd));
  return syscall(SYS_pwrite64, fd, buf, n, off);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  Count(WriteKind(fd));
  return syscall(SYS_pwrite64, fd, buf, n, off);
}
ssize_t write(int fd, const void* buf, size_t n) {
  Count(kSysWrite);
  return syscall(SYS_write, fd, buf, n);
}
int fsync(int fd) {
  Count(kSysSync);
  return (int)syscall(SYS_fsync, fd);
}
int fdatasync(int fd) {
  Count(kSysSync);
  return (int)syscall(SYS_fdatasync, fd);
}

static int Fcntl(int fd, int cmd, va_list ap) {
  void* arg = va_arg(ap, void*);
  int lock = cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK || cmd == F_OFD_SETLK ||
             cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK;
  Count(lock ? kSysLock : kSysOther);
  return (int)syscall(SYS_fcntl, fd, cmd, arg);
}
int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  int r = Fcntl(fd, cmd, ap);
  va_end(ap);
  return r;
}
int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  int r = Fcntl(fd, cmd, ap);
  va_end(ap);
  return r;
}

int fstat(int fd, struct stat* st) {
  Count(kSysOther);
  return (int)syscall(SYS_fstat, fd, st);
}
int fstat64(int fd, struct stat64* st) {
  Count(kSysOther);
  return (int)syscall(SYS_fstat, fd, st);
}
// The layer asks a file's size and kind through statx, without its times.
int statx(int dfd, const char* path, int flags, unsigned mask, struct statx* sx) {
  Count(kSysOther);
  return (int)syscall(SYS_statx, dfd, path, flags, mask, sx);
}
int ftruncate(int fd, off_t len) {
  Count(kSysOther);
  return (int)syscall(SYS_ftruncate, fd, len);
}
int ftruncate64(int fd, off64_t len) {
  Count(kSysOther);
  return (int)syscall(SYS_ftruncate, fd, len);
}
off_t lseek(int fd, off_t off, int whence) {
  Count(kSysOther);
  return (off_t)syscall(SYS_lseek, fd, off, whence);
}
off64_t lseek64(int fd, off64_t off, int whence) {
  Count(kSysOther);
  return (off64_t)syscall(SYS_lseek, fd, off, whence);
}
