// The fault-injecting wrapper (see io_doubles.h).
#include <algorithm>
#include <cerrno>

#include "isam/testing/io_doubles.h"

namespace isam_detail {

const char* IoKindName(IoKind k) {
  static const char* names[] = {"open",  "close",  "pread", "pwrite",  "fsync",   "fdatasync", "ftruncate",
                                "fstat", "stat",   "unlink", "rename", "syncdir", "lock",      "pwritedurable", "view"};
  return int(k) < int(IoKind::Count) ? names[int(k)] : "?";
}

void FaultyIo::FailAt(uint64_t nth, int err, bool persistent, std::vector<IoKind> kinds) {
  failAt_ = nth;
  err_ = err;
  persistent_ = persistent;
  kinds_ = std::move(kinds);
  counted_ = 0;
  failed_ = 0;
}

void FaultyIo::ResetCounts() {
  calls_ = 0;
  counted_ = 0;
  failed_ = 0;
  std::fill(std::begin(perKind_), std::end(perKind_), 0);
}

bool FaultyIo::Fails(IoKind k) {
  ++calls_;
  ++perKind_[int(k)];
  if (hook_) (*hook_)(calls_, k);
  if (failAt_ == 0) return false;
  if (!kinds_.empty() && std::find(kinds_.begin(), kinds_.end(), k) == kinds_.end()) return false;
  ++counted_;
  if (counted_ == failAt_ || (persistent_ && counted_ > failAt_)) {
    ++failed_;
    errno = err_;
    return true;
  }
  return false;
}

int FaultyIo::Open(const char* path, int flags, mode_t mode) {
  return Fails(IoKind::Open) ? -1 : under_.Open(path, flags, mode);
}
int FaultyIo::Close(int fd) {
  // A failed close still closes, as on Linux.
  bool f = Fails(IoKind::Close);
  int rc = under_.Close(fd);
  if (f) errno = err_;
  return f ? -1 : rc;
}
ssize_t FaultyIo::PRead(int fd, void* buf, size_t n, off_t off) {
  return Fails(IoKind::PRead) ? -1 : under_.PRead(fd, buf, n, off);
}
ssize_t FaultyIo::PWrite(int fd, const void* buf, size_t n, off_t off) {
  if (Fails(IoKind::PWrite)) return -1;
  if (shortWrites_ && n > 1) n = n / 2;
  return under_.PWrite(fd, buf, n, off);
}
int FaultyIo::PWriteDurable(int fd, const void* buf, size_t n, off_t off) {
  if (Fails(IoKind::PWriteDurable)) {
    int e = errno;
    (void)!under_.PWrite(fd, buf, n, off);
    errno = e;
    return -1;
  }
  return under_.PWriteDurable(fd, buf, n, off);
}
int FaultyIo::Fsync(int fd) { return Fails(IoKind::Fsync) ? -1 : under_.Fsync(fd); }
int FaultyIo::Fdatasync(int fd) { return Fails(IoKind::Fdatasync) ? -1 : under_.Fdatasync(fd); }
int FaultyIo::Ftruncate(int fd, off_t len) { return Fails(IoKind::Ftruncate) ? -1 : under_.Ftruncate(fd, len); }
int FaultyIo::Fstat(int fd, struct stat* st) { return Fails(IoKind::Fstat) ? -1 : under_.Fstat(fd, st); }
int FaultyIo::Stat(const char* path, struct stat* st) { return Fails(IoKind::Stat) ? -1 : under_.Stat(path, st); }
int FaultyIo::Unlink(const char* path) { return Fails(IoKind::Unlink) ? -1 : under_.Unlink(path); }
int FaultyIo::Rename(const char* from, const char* to) {
  return Fails(IoKind::Rename) ? -1 : under_.Rename(from, to);
}
int FaultyIo::SyncDir(const char* dir) { return Fails(IoKind::SyncDir) ? -1 : under_.SyncDir(dir); }
int FaultyIo::Fcntl(int fd, int cmd, struct flock* fl) {
  if (cmd == F_GETFL) return under_.Fcntl(fd, cmd, fl);
  if (Fails(IoKind::Lock)) return -1;
  if ((cmd == F_OFD_SETLK || cmd == F_OFD_GETLK) && locks_ != Locks::All) {
    errno = EINVAL;
    return -1;
  }
  if ((cmd == F_SETLK || cmd == F_GETLK) && locks_ == Locks::None) {
    errno = ENOLCK;
    return -1;
  }
  return under_.Fcntl(fd, cmd, fl);
}
const void* FaultyIo::View(int fd, size_t len) { return Fails(IoKind::View) ? nullptr : under_.View(fd, len); }
// Reading a view is no call into the system: it is counted and failed only
// as the view's making.
bool FaultyIo::ReadView(const void* view, void* out, size_t n) { return under_.ReadView(view, out, n); }
void FaultyIo::Unview(const void* view, size_t len) { under_.Unview(view, len); }

}  // namespace isam_detail
