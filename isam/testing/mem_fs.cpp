// The in-memory file system with power cuts (see io_doubles.h).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "isam/testing/io_doubles.h"

namespace isam_detail {

// Simulates a disk in memory so that tests can cut the power at a chosen moment. Each inode holds
// the bytes programs see now, the bytes surely on disk, and a list of changes made since, numbered
// by one counter across all files. Names are kept twice in the same way, current and durable.
// Writes and truncations go to the current bytes and the list; a sync empties the list, and
// SyncDir makes the names durable. Crash builds a new file system from the durable state, the
// forced changes and whichever unsure ones the caller keeps.
MemFs::InodeP MemFs::NewInode() {
  auto n = std::make_shared<Inode>();
  n->ino = nextIno_++;
  return n;
}

// The file is durable at once, name and content, with nothing pending. A path already in use gets
// a new inode, so descriptors open on the old one keep the old bytes.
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
    // Truncation on opening is as unsure as any write: the durable bytes stay, and a crash may
    // bring the old content back.
    n->pending.push_back(Change{order_++, true, 0, {}, false});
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
  // This must come before the subtraction below, which would wrap around for an offset past the
  // end.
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
  // A write past the end fills the gap with zeros.
  if (b.size() < size_t(off) + n) b.resize(size_t(off) + n);
  std::memcpy(b.data() + off, buf, n);
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  // The change owns a copy of the data, since a crash may replay it long after the caller has
  // reused the buffer.
  f->inode->pending.push_back(Change{order_++, false, off, Bytes(p, p + n), false});
  return ssize_t(n);
}

int MemFs::PWriteDurable(int fd, const void* buf, size_t n, off_t off) {
  if (PWrite(fd, buf, n, off) < 0) return -1;
  // The hook runs while the write is visible but still unsure, so a crash image taken here may
  // lack it. It may also close the descriptor, hence the second Find.
  if (duringDurable_) (*duringDurable_)();
  // What a write through an O_DSYNC descriptor (or a write and a sync of
  // its range) gives: the sectors it touched are on the disk, whole, with
  // whatever the page cache holds in them, and with the length that reaches
  // them. The file's other unsynced writes stay as unsure as they were.
  Fd* f = Find(fd);
  if (!f || n == 0) return f ? 0 : -1;
  const Bytes& b = f->inode->now;
  size_t from = size_t(off) / kSector * kSector;
  // With 512-byte sectors, 100 bytes at offset 700 force the range 512 to 1024, or to 800 if the
  // file ends there.
  size_t to = std::min(b.size(), (size_t(off) + n + kSector - 1) / kSector * kSector);
  f->inode->pending.push_back(Change{order_++, false, off_t(from), Bytes(b.begin() + long(from), b.begin() + long(to)), true});
  return 0;
}

int MemFs::Fsync(int fd) { return Fdatasync(fd); }

int MemFs::Fdatasync(int fd) {
  Fd* f = Find(fd);
  if (!f) return -1;
  // This settles the whole inode, including writes made through other descriptors, but not its
  // name: that needs SyncDir.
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
  f->inode->pending.push_back(Change{order_++, true, len, {}, false});
  return 0;
}

const void* MemFs::View(int fd, size_t) {
  Fd* f = Find(fd);
  if (!f) return nullptr;
  // The address returned is only a key for ReadView, not the file's bytes. The handle shares
  // ownership of the inode, so a view outlives Close and Unlink and shows later writes.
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
  // Bytes past the end of the file read as zeros; an empty file fails above instead.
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
  // Only the current name goes. Open descriptors still reach the inode, and until SyncDir a crash
  // brings the name back.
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
  // The path is ignored: the names of all directories become durable together.
  durableNames_ = names_;
  return 0;
}

int MemFs::Fcntl(int fd, int cmd, struct flock* fl) {
  Fd* f = Find(fd);
  if (!f) return -1;
  if (cmd == F_GETFL) return f->flags;
  // One process uses these files: no lock of another is ever in the way.
  if (cmd == F_OFD_GETLK || cmd == F_GETLK) fl->l_type = F_UNLCK;
  return 0;
}

// Every unsynced change of every file, in the order made.
std::vector<MemFs::Ref> MemFs::AllPending() const {
  std::vector<Ref> all;
  // A file is usually in both name maps; without this list its changes would be gathered, and
  // replayed, twice.
  std::vector<const Inode*> seen;
  for (auto* m : {&names_, &durableNames_})
    for (auto& [name, in] : *m)
      if (std::find(seen.begin(), seen.end(), in.get()) == seen.end()) {
        seen.push_back(in.get());
        for (const Change& c : in->pending) all.push_back({in.get(), &c});
      }
  std::sort(all.begin(), all.end(), [](const Ref& a, const Ref& b) { return a.c->order < b.c->order; });
  return all;
}

size_t MemFs::PendingChanges() const {
  size_t n = 0;
  // Forced changes are left out, so this count matches the indexes Crash uses for keep and
  // sectors.
  for (const Ref& r : AllPending()) n += !r.c->forced;
  return n;
}

std::unique_ptr<MemFs> MemFs::Crash(const std::vector<bool>& keep, const std::vector<size_t>& sectors) const {
  std::vector<Ref> all = AllPending();
  std::map<const Inode*, Bytes> image;
  // Replay starts from the durable bytes; files with nothing pending get no image and are copied
  // from their inode below.
  for (const Ref& r : all) image.emplace(r.in, r.in->durable);
  size_t i = 0;  // counts the unsure changes only
  for (const Ref& r : all) {
    const Change& c = *r.c;
    size_t n = c.data.size();
    if (!c.forced) {
      size_t k = i++;
      // Changes beyond the end of keep are lost, so an empty keep drops every unsure change while
      // forced ones still apply.
      if (k >= keep.size() || !keep[k]) continue;
      if (k < sectors.size() && !c.truncate) {
        // Sectors are counted on the disk: the first one may start inside the write.
        size_t firstEnd = (size_t(c.off) / kSector + 1) * kSector - size_t(c.off);
        // With 512-byte sectors, a write of 1000 bytes at offset 700 has firstEnd 324; keeping 2
        // sectors leaves 324 + 512 = 836 bytes.
        n = sectors[k] == 0 ? 0 : std::min(n, firstEnd + (sectors[k] - 1) * kSector);
        if (n == 0) continue;
      }
    }
    Bytes& b = image[r.in];
    if (c.truncate) {
      b.resize(size_t(c.off));
      continue;
    }
    // An earlier change that lengthened the file may have been lost, so the gap is filled with
    // zeros here.
    if (b.size() < size_t(c.off) + n) b.resize(size_t(c.off) + n);
    std::memcpy(b.data() + c.off, c.data.data(), n);
  }
  auto out = std::make_unique<MemFs>();
  out->nextIno_ = nextIno_;
  std::map<const Inode*, InodeP> made;
  // Only durable names survive: a file created since the last SyncDir is gone, and a rename since
  // then is undone.
  for (auto& [name, in] : durableNames_) {
    InodeP& n = made[in.get()];
    if (!n) {
      n = std::make_shared<Inode>();
      n->ino = in->ino;
      auto it = image.find(in.get());
      n->durable = it != image.end() ? it->second : in->durable;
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
  std::vector<size_t> sectors(n, kWhole);
  for (size_t i = 0; i < n; ++i) {
    keep[i] = rng() & 1;
    // A count of 0 loses the write even when keep is set; truncations ignore the count.
    if (rng() % 4 == 0) sectors[i] = rng() % 3;  // torn: its first sectors only
  }
  return Crash(keep, sectors);
}

std::unique_ptr<MemFs> MemFs::CrashKeepingNothing() const { return Crash({}, {}); }

// Unlike a crash, this takes the current names and bytes and makes them all durable, with nothing
// pending. Descriptors and views are not carried over.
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
