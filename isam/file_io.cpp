// The real file system under the layer (see file_io.h).
#include "isam/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <atomic>
#include <csetjmp>
#include <csignal>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace isam_detail {

const void* FileIo::View(int, size_t) {
  errno = ENOTSUP;
  return nullptr;
}
bool FileIo::ReadView(const void*, void*, size_t) { return false; }
void FileIo::Unview(const void*, size_t) {}

namespace {

// Writes all n bytes at off through fd; false with errno set.
bool WriteAll(int fd, const uint8_t* p, size_t n, off_t off, size_t* done) {
  while (*done < n) {
    ssize_t w = ::pwrite(fd, p + *done, n - *done, off + off_t(*done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    if (w == 0) {
      errno = ENOSPC;
      return false;
    }
    *done += size_t(w);
  }
  return true;
}

// A read of a mapped page that the file no longer reaches (another process
// cut it to nothing) raises SIGBUS. Such reads are made only by CopyMapped,
// which this handler makes fail instead; any other SIGBUS goes where it went
// before the first view was made.
thread_local sigjmp_buf* mappedCopy = nullptr;
struct sigaction busBefore;

void OnBus(int sig, siginfo_t* info, void* context) {
  if (mappedCopy) siglongjmp(*mappedCopy, 1);
  if (busBefore.sa_flags & SA_SIGINFO) {
    if (busBefore.sa_sigaction) busBefore.sa_sigaction(sig, info, context);
    return;
  }
  if (busBefore.sa_handler == SIG_IGN) return;
  if (busBefore.sa_handler != SIG_DFL) {
    busBefore.sa_handler(sig);
    return;
  }
  ::sigaction(SIGBUS, &busBefore, nullptr);
  ::raise(sig);
}

void CatchMappedFaults() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnBus;
    sigemptyset(&sa.sa_mask);
    // SA_NODEFER: the jump out of the handler leaves the signal mask as it
    // was (sigsetjmp below saves no mask, which would cost a system call).
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    ::sigaction(SIGBUS, &sa, &busBefore);
  });
}

bool CopyMapped(void* out, const void* from, size_t n) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    mappedCopy = nullptr;
    return false;
  }
  mappedCopy = &jump;
  // The bytes are read after whatever the caller did before (a lock taken),
  // and within the guarded stretch.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Byte by byte in this function, not through a library copy: a sanitizer's
  // runtime would take the fault in its own copy and not pass it on.
  const volatile uint8_t* src = static_cast<const volatile uint8_t*>(from);
  uint8_t* dst = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  std::atomic_signal_fence(std::memory_order_seq_cst);
  mappedCopy = nullptr;
  return true;
}

struct Posix : FileIo {
  int Open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int Close(int fd) override {
    int d = -1;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = dsync_.find(fd);
      if (it != dsync_.end()) {
        d = it->second;
        dsync_.erase(it);
      }
    }
    if (d >= 0) ::close(d);
    return ::close(fd);
  }
  ssize_t PRead(int fd, void* buf, size_t n, off_t off) override { return ::pread(fd, buf, n, off); }
  ssize_t PWrite(int fd, const void* buf, size_t n, off_t off) override { return ::pwrite(fd, buf, n, off); }
  // A write through a second descriptor of the same file opened with
  // O_DSYNC is durable when it returns: one system call instead of a write
  // and an fdatasync, at the same cost on the disk. It goes through the
  // page cache, so reads of the file see it at once. Writing past the cache
  // as well (O_DIRECT) was measured and left out: the kernel then drops the
  // cached pages it wrote, and the next call's look at the log's end (see
  // log.cpp) reads them from the disk again, which cost more than the
  // direct write saved (3.2k against 3.9k rewrites/s).
  int PWriteDurable(int fd, const void* buf, size_t n, off_t off) override {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    int d = Dsync(fd);
    if (d >= 0) return WriteAll(d, p, n, off, &done) ? 0 : -1;
    if (!WriteAll(fd, p, n, off, &done)) return -1;
    return ::fdatasync(fd);
  }
  int Fsync(int fd) override { return ::fsync(fd); }
  int Fdatasync(int fd) override { return ::fdatasync(fd); }
  int Ftruncate(int fd, off_t len) override { return ::ftruncate(fd, len); }
  // Everything but the times, which nothing here reads. Asking for them
  // costs the writes: a file system with fine-grained timestamps then
  // gives the file's next change a new, distinct time, which dirties its
  // inode in the journal at every write, and a durable call (which asks
  // the pair's lengths before its writes) ran at 0.6 times a raw write
  // and sync instead of 0.85 (see PERFORMANCE.md). Where the kernel lacks
  // statx, plain fstat.
  int Fstat(int fd, struct stat* st) override {
    struct statx sx {};
    unsigned mask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE | STATX_BLOCKS;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, mask, &sx) != 0) {
      if (errno != ENOSYS && errno != EINVAL) return -1;
      return ::fstat(fd, st);
    }
    *st = {};
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = ino_t(sx.stx_ino);
    st->st_mode = mode_t(sx.stx_mode);
    st->st_nlink = nlink_t(sx.stx_nlink);
    st->st_uid = uid_t(sx.stx_uid);
    st->st_gid = gid_t(sx.stx_gid);
    st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st->st_size = off_t(sx.stx_size);
    st->st_blksize = blksize_t(sx.stx_blksize);
    st->st_blocks = blkcnt_t(sx.stx_blocks);
    return 0;
  }
  int Stat(const char* path, struct stat* st) override { return ::stat(path, st); }
  int Unlink(const char* path) override { return ::unlink(path); }
  int Rename(const char* from, const char* to) override { return ::rename(from, to); }
  int SyncDir(const char* dir) override {
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0 && e == EINVAL) return 0;  // a folder that cannot be synced has nothing to sync
    errno = e;
    return rc;
  }
  int Fcntl(int fd, int cmd, struct flock* fl) override {
    if (cmd == F_GETFL) return ::fcntl(fd, F_GETFL);
    return ::fcntl(fd, cmd, fl);
  }
  // One page from the start of the file, shared: the page cache's own bytes,
  // which every process's writes change.
  const void* View(int fd, size_t len) override {
    CatchMappedFaults();
    void* m = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    return m == MAP_FAILED ? nullptr : m;
  }
  bool ReadView(const void* view, void* out, size_t n) override { return CopyMapped(out, view, n); }
  void Unview(const void* view, size_t len) override { ::munmap(const_cast<void*>(view), len); }

 private:
  // The O_DSYNC descriptor of fd, opened at its first durable write; -1
  // when it cannot be had (no /proc, no handles left): a write and a sync.
  int Dsync(int fd) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = dsync_.find(fd);
    if (it != dsync_.end()) return it->second;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int e = errno;
    int d = ::open(path, O_WRONLY | O_DSYNC | O_CLOEXEC);
    errno = e;
    dsync_[fd] = d;
    return d;
  }
  std::mutex mu_;
  std::map<int, int> dsync_;  // by the layer's descriptor, closed with it
};

Posix posix;
FileIo* current = &posix;

}  // namespace

FileIo& Io() { return *current; }
void SetIo(FileIo* io) { current = io ? io : &posix; }
FileIo& PosixIo() { return posix; }

}  // namespace isam_detail
