// The one door through which the ISAM layer reaches files.
//
// Every open, read, write, sync, truncation, stat, removal, rename, folder
// sync and lock of isam/ goes through the current FileIo, so that tests can
// put a fault-injecting or an in-memory file system under the layer and cut
// its power at any call (isam/testing/io_doubles.h, never in the program).
// The calls follow POSIX: -1 with errno set on failure; pread/pwrite may
// transfer less than asked.
#pragma once

#include <cstddef>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace isam_detail {

struct FileIo {
  virtual ~FileIo() = default;
  virtual int Open(const char* path, int flags, mode_t mode) = 0;
  virtual int Close(int fd) = 0;
  virtual ssize_t PRead(int fd, void* buf, size_t n, off_t off) = 0;
  virtual ssize_t PWrite(int fd, const void* buf, size_t n, off_t off) = 0;
  // Writes all n bytes at off and returns only once they are durable: the
  // same as a write followed by a sync of that file. 0, or -1 with errno,
  // and then any part of the bytes may or may not have reached the disk.
  // One system call on the real file system where it can be.
  virtual int PWriteDurable(int fd, const void* buf, size_t n, off_t off) = 0;
  virtual int Fsync(int fd) = 0;
  virtual int Fdatasync(int fd) = 0;
  virtual int Ftruncate(int fd, off_t len) = 0;
  virtual int Fstat(int fd, struct stat* st) = 0;
  virtual int Stat(const char* path, struct stat* st) = 0;
  virtual int Unlink(const char* path) = 0;
  virtual int Rename(const char* from, const char* to) = 0;
  // Makes the names in a folder (creations, renames, removals) durable.
  virtual int SyncDir(const char* dir) = 0;
  // F_OFD_SETLK or F_SETLK (never a blocking wait), F_OFD_GETLK or F_GETLK,
  // or F_GETFL (fl unused, returns flags).
  virtual int Fcntl(int fd, int cmd, struct flock* fl) = 0;
  // A view of the first len bytes (at most a page) of open file fd that
  // follows every change made to them by any process, read without a
  // system call per look (a shared mapping on the real file system), or
  // nullptr with errno set when there is none: the caller reads instead.
  // It is read only through ReadView and given back with Unview before fd
  // is closed.
  virtual const void* View(int fd, size_t len);
  // Copies n bytes of a view into out; false when they are no longer in the
  // file (it was cut to nothing), which a plain read of a mapping would not
  // survive.
  virtual bool ReadView(const void* view, void* out, size_t n);
  virtual void Unview(const void* view, size_t len);
};

// The file system the layer uses now: the real one unless a test set another.
FileIo& Io();
// nullptr puts the real one back. Only while no pair is open.
void SetIo(FileIo* io);
FileIo& PosixIo();

}  // namespace isam_detail
