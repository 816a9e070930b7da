// The real file system, a fault-injecting wrapper and an in-memory file
// system with power cuts (see file_io.h).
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

#include <sys/mman.h>
#include <unistd.h>

namespace isam_detail {

const void* FileIo::View(int, size_t) {
  errno = ENOTSUP;
  return nullptr;
}
bool FileIo::ReadView(const void*, void*, size_t) { return false; }
void FileIo::Unview(const void*, size_t) {}

const char* IoKindName(IoKind k) {
  static const char* names[] = {"open",  "close",  "pread", "pwrite",  "fsync",   "fdatasync", "ftruncate",
                                "fstat", "stat",   "unlink", "rename", "syncdir", "lock",      "pwritedurable", "view"};
  return int(k) < int(IoKind::Count) ? names[int(k)] : "?";
}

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
  int Fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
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

// ---- fault injection ----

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
  return Fails(IoKind::Lock) ? -1 : under_.Fcntl(fd, cmd, fl);
}
const void* FaultyIo::View(int fd, size_t len) { return Fails(IoKind::View) ? nullptr : under_.View(fd, len); }
// Reading a view is no call into the system: it is counted and failed only
// as the view's making.
bool FaultyIo::ReadView(const void* view, void* out, size_t n) { return under_.ReadView(view, out, n); }
void FaultyIo::Unview(const void* view, size_t len) { under_.Unview(view, len); }

// ---- in memory ----

MemFs::InodeP MemFs::NewInode() {
  auto n = std::make_shared<Inode>();
  n->ino = nextIno_++;
  return n;
}

void MemFs::Put(const std::string& path, const Bytes& bytes) {
  auto n = NewInode();
  n->durable = bytes;
  n->now = bytes;
  names_[path] = n;
  durableNames_[path] = n;
}

bool MemFs::Get(const std::string& path, Bytes& out) const {
  auto it = names_.find(path);
  if (it == names_.end()) return false;
  out = it->second->now;
  return true;
}

std::vector<std::string> MemFs::Names() const {
  std::vector<std::string> v;
  for (auto& [name, n] : names_) v.push_back(name);
  return v;
}

MemFs::Fd* MemFs::Find(int fd) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) {
    errno = EBADF;
    return nullptr;
  }
  return &it->second;
}

int MemFs::Open(const char* path, int flags, mode_t) {
  if (flags & O_DIRECTORY) {
    errno = ENOTSUP;
    return -1;
  }
  auto it = names_.find(path);
  InodeP n;
  if (it == names_.end()) {
    if (!(flags & O_CREAT)) {
      errno = ENOENT;
      return -1;
    }
    n = NewInode();
    names_[path] = n;
  } else {
    if ((flags & O_CREAT) && (flags & O_EXCL)) {
      errno = EEXIST;
      return -1;
    }
    n = it->second;
  }
  if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
    n->now.clear();
    n->pending.push_back(Change{order_++, true, 0, {}});
  }
  int fd = 3;
  while (fds_.count(fd)) ++fd;
  fds_[fd] = Fd{n, flags};
  return fd;
}

int MemFs::Close(int fd) {
  if (!Find(fd)) return -1;
  fds_.erase(fd);
  return 0;
}

ssize_t MemFs::PRead(int fd, void* buf, size_t n, off_t off) {
  Fd* f = Find(fd);
  if (!f) return -1;
  if ((f->flags & O_ACCMODE) == O_WRONLY || off < 0) {
    errno = EBADF;
    return -1;
  }
  const Bytes& b = f->inode->now;
  if (size_t(off) >= b.size()) return 0;
  size_t k = std::min(n, b.size() - size_t(off));
  std::memcpy(buf, b.data() + off, k);
  return ssize_t(k);
}

ssize_t MemFs::PWrite(int fd, const void* buf, size_t n, off_t off) {
  Fd* f = Find(fd);
  if (!f) return -1;
  if ((f->flags & O_ACCMODE) == O_RDONLY || off < 0) {
    errno = EBADF;
    return -1;
  }
  Bytes& b = f->inode->now;
  if (b.size() < size_t(off) + n) b.resize(size_t(off) + n);
  std::memcpy(b.data() + off, buf, n);
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  f->inode->pending.push_back(Change{order_++, false, off, Bytes(p, p + n)});
  return ssize_t(n);
}

int MemFs::PWriteDurable(int fd, const void* buf, size_t n, off_t off) {
  if (PWrite(fd, buf, n, off) < 0) return -1;
  if (duringDurable_) (*duringDurable_)();
  return Fdatasync(fd);
}

int MemFs::Fsync(int fd) { return Fdatasync(fd); }

int MemFs::Fdatasync(int fd) {
  Fd* f = Find(fd);
  if (!f) return -1;
  f->inode->durable = f->inode->now;
  f->inode->pending.clear();
  return 0;
}

int MemFs::Ftruncate(int fd, off_t len) {
  Fd* f = Find(fd);
  if (!f) return -1;
  if ((f->flags & O_ACCMODE) == O_RDONLY || len < 0) {
    errno = EINVAL;
    return -1;
  }
  f->inode->now.resize(size_t(len));
  f->inode->pending.push_back(Change{order_++, true, len, {}});
  return 0;
}

const void* MemFs::View(int fd, size_t) {
  Fd* f = Find(fd);
  if (!f) return nullptr;
  auto handle = std::make_unique<InodeP>(f->inode);
  const void* view = handle.get();
  views_[view] = std::move(handle);
  return view;
}

bool MemFs::ReadView(const void* view, void* out, size_t n) {
  auto it = views_.find(view);
  if (it == views_.end()) return false;
  const Bytes& b = (*it->second)->now;
  if (b.empty()) return false;
  size_t k = std::min(n, b.size());
  std::memcpy(out, b.data(), k);
  std::memset(static_cast<uint8_t*>(out) + k, 0, n - k);
  return true;
}

void MemFs::Unview(const void* view, size_t) { views_.erase(view); }

static void FillStat(ino_t ino, size_t size, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_dev = 1;
  st->st_ino = ino;
  st->st_mode = S_IFREG | 0644;
  st->st_size = off_t(size);
  st->st_nlink = 1;
}

int MemFs::Fstat(int fd, struct stat* st) {
  Fd* f = Find(fd);
  if (!f) return -1;
  FillStat(f->inode->ino, f->inode->now.size(), st);
  return 0;
}

int MemFs::Stat(const char* path, struct stat* st) {
  auto it = names_.find(path);
  if (it == names_.end()) {
    errno = ENOENT;
    return -1;
  }
  FillStat(it->second->ino, it->second->now.size(), st);
  return 0;
}

int MemFs::Unlink(const char* path) {
  if (!names_.erase(path)) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

int MemFs::Rename(const char* from, const char* to) {
  auto it = names_.find(from);
  if (it == names_.end()) {
    errno = ENOENT;
    return -1;
  }
  InodeP n = it->second;
  names_.erase(it);
  names_[to] = n;
  return 0;
}

int MemFs::SyncDir(const char*) {
  durableNames_ = names_;
  return 0;
}

int MemFs::Fcntl(int fd, int cmd, struct flock*) {
  Fd* f = Find(fd);
  if (!f) return -1;
  if (cmd == F_GETFL) return f->flags;
  return 0;
}

size_t MemFs::PendingChanges() const {
  size_t n = 0;
  std::vector<const Inode*> seen;
  for (auto* m : {&names_, &durableNames_})
    for (auto& [name, in] : *m)
      if (std::find(seen.begin(), seen.end(), in.get()) == seen.end()) {
        seen.push_back(in.get());
        n += in->pending.size();
      }
  return n;
}

std::unique_ptr<MemFs> MemFs::Crash(const std::vector<bool>& keep, size_t tearAt, size_t tearSectors) const {
  // Every pending change of every file, in the order made.
  struct Ref {
    const Inode* in;
    const Change* c;
  };
  std::vector<Ref> all;
  std::vector<const Inode*> seen;
  for (auto* m : {&names_, &durableNames_})
    for (auto& [name, in] : *m)
      if (std::find(seen.begin(), seen.end(), in.get()) == seen.end()) {
        seen.push_back(in.get());
        for (const Change& c : in->pending) all.push_back({in.get(), &c});
      }
  std::sort(all.begin(), all.end(), [](const Ref& a, const Ref& b) { return a.c->order < b.c->order; });
  std::map<const Inode*, Bytes> image;
  for (const Inode* in : seen) image[in] = in->durable;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i >= keep.size() || !keep[i]) continue;
    const Change& c = *all[i].c;
    Bytes& b = image[all[i].in];
    if (c.truncate) {
      b.resize(size_t(c.off));
      continue;
    }
    size_t n = c.data.size();
    if (i == tearAt) {
      // Sectors are counted on the disk: the first one may start inside the write.
      size_t firstEnd = (size_t(c.off) / 512 + 1) * 512 - size_t(c.off);
      n = tearSectors == 0 ? 0 : std::min(n, firstEnd + (tearSectors - 1) * 512);
      if (n == 0) continue;
    }
    if (b.size() < size_t(c.off) + n) b.resize(size_t(c.off) + n);
    std::memcpy(b.data() + c.off, c.data.data(), n);
  }
  auto out = std::make_unique<MemFs>();
  out->nextIno_ = nextIno_;
  std::map<const Inode*, InodeP> made;
  for (auto& [name, in] : durableNames_) {
    InodeP& n = made[in.get()];
    if (!n) {
      n = std::make_shared<Inode>();
      n->ino = in->ino;
      n->durable = image[in.get()];
      n->now = n->durable;
    }
    out->names_[name] = n;
    out->durableNames_[name] = n;
  }
  return out;
}

std::unique_ptr<MemFs> MemFs::Crash(std::mt19937& rng) const {
  size_t n = PendingChanges();
  std::vector<bool> keep(n);
  for (size_t i = 0; i < n; ++i) keep[i] = rng() & 1;
  size_t tearAt = n > 0 && rng() % 2 ? rng() % n : n;
  return Crash(keep, tearAt, rng() % 3);
}

std::unique_ptr<MemFs> MemFs::CrashKeepingNothing() const { return Crash({}, 0, 0); }

std::unique_ptr<MemFs> MemFs::Clone() const {
  auto out = std::make_unique<MemFs>();
  out->nextIno_ = nextIno_;
  std::map<const Inode*, InodeP> made;
  for (auto& [name, in] : names_) {
    InodeP& n = made[in.get()];
    if (!n) {
      n = std::make_shared<Inode>();
      n->ino = in->ino;
      n->durable = in->now;
      n->now = in->now;
    }
    out->names_[name] = n;
    out->durableNames_[name] = n;
  }
  return out;
}

}  // namespace isam_detail
