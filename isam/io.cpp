// File access of the layer: whole-block reads through the pool, the change
// set of a call, writing it out in a safe order, locks and free lists.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "isam/isam_io.h"

namespace isam_detail {

Pair pairs[kMaxPairs];
Desc descs[kMaxFds];
static uint64_t stampClock = 0;

int Fail(int e) {
  iserrno = e;
  return -1;
}

int PairIndex(const Pair& p) { return int(&p - pairs); }

void Touch(Pair& p) { p.stamp = ++stampClock; }

ssize_t PRead(int fd, uint8_t* buf, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, buf + done, len - done, off + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}

int PWrite(int fd, const uint8_t* buf, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, buf + done, len - done, off + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    done += size_t(n);
  }
  return 0;
}

// Opens a file; when the process has run out of handles, closes the data
// file of the least recently used other pair and tries once more.
int OpenFile(const std::string& path, int flags, const Pair* self) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EMFILE || attempt > 0) return fd;
    Pair* victim = nullptr;
    for (Pair& q : pairs) {
      if (q.used && &q != self && q.datfd >= 0 && (!victim || q.stamp < victim->stamp)) victim = &q;
    }
    if (!victim) {
      errno = EMFILE;
      return -1;
    }
    ::close(victim->datfd);
    victim->datfd = -1;
  }
}

int EnsureDat(Pair& p) {
  if (p.datfd >= 0) return 0;
  std::string path = p.base + ".dat";
  int fd = OpenFile(path, p.writable ? O_RDWR : O_RDONLY, &p);
  if (fd < 0) return Fail(errno);
  p.datfd = fd;
  return 0;
}

static int BlockLen(const Pair& p, int file) { return file == 0 ? p.ns : kBlock; }

static off_t BlockOffset(const Pair& p, int file, uint32_t blk) {
  return file == 0 ? off_t(blk - 1) * p.ns : off_t(blk) * kBlock;
}

int ReadBlock(Pair& p, int file, uint32_t blk, uint8_t* out) {
  int len = BlockLen(p, file);
  if (file == 0 && blk == 0) return Fail(105);
  auto it = p.ws.find({file, blk});
  if (it != p.ws.end()) {
    std::memcpy(out, it->second.data(), size_t(len));
    return 0;
  }
  if (file == 1 && EnsureDat(p) < 0) return -1;
  int fd = file == 0 ? p.idxfd : p.datfd;
  bool hit = false;
  int b = PoolTake(PairIndex(p), file, blk, &hit);
  uint8_t* data = PoolData(b);
  if (!hit) {
    ssize_t n = PRead(fd, data, size_t(len), BlockOffset(p, file, blk));
    if (n < 0) {
      int e = errno;
      PoolForget(b);
      PoolGive(b);
      return Fail(e);
    }
    std::memset(data + n, 0, size_t(len - n));  // beyond the end reads as zeros
  }
  std::memcpy(out, data, size_t(len));
  PoolGive(b);
  return 0;
}

void WriteBlock(Pair& p, int file, uint32_t blk, const uint8_t* in) {
  auto& a = p.ws[{file, blk}];
  a.fill(0);
  std::memcpy(a.data(), in, size_t(BlockLen(p, file)));
}

// Puts the dictionary and the change set of the running call on disk.
//
// Our own design decision: every call that changes a pair writes all of its
// changes before it returns, in every lock mode, so nothing saved lives only
// in memory. The order keeps the pair readable when the disk refuses to grow
// a file: first every block that lies beyond the current end of its file
// (new nodes, new data blocks; nothing on disk refers to them yet), then the
// blocks that already exist (data before index nodes), the dictionary last.
// If a file cannot grow, both files are cut back to their old lengths and
// the disk holds the pair as it was before the call.
int Commit(Pair& p) {
  bool dictChanged = std::memcmp(p.dict, p.dictStart, kDictLen) != 0;
  if (p.ws.empty() && !dictChanged) return 0;
  if (EnsureDat(p) < 0) return iserrno;
  struct stat si {}, sd {};
  if (::fstat(p.idxfd, &si) != 0 || ::fstat(p.datfd, &sd) != 0) return errno;
  struct W {
    int file;
    uint32_t blk;
    off_t off;
    int len;
    const uint8_t* data;
  };
  std::vector<W> grow, over;
  for (auto& [k, a] : p.ws) {
    W w{k.first, k.second, BlockOffset(p, k.first, k.second), BlockLen(p, k.first), a.data()};
    off_t size = k.first == 0 ? si.st_size : sd.st_size;
    (w.off + w.len > size ? grow : over).push_back(w);
  }
  auto order = [](const W& a, const W& b) {
    if (a.file != b.file) return a.file > b.file;  // data file first
    return a.off < b.off;
  };
  std::sort(grow.begin(), grow.end(), order);
  std::sort(over.begin(), over.end(), order);
  // A call only ever adds blocks at the end of a file, one after the other.
  // A damaged counter or free-list entry would hand out a node or record far
  // beyond it, and the write would make a huge file (or fill the disk on a
  // file system without holes): such a pair is refused before anything is
  // written.
  for (int file = 0; file < 2; ++file) {
    off_t len = BlockLen(p, file), added = 0, end = 0;
    // Node 1 holds the dictionary, written on its own below.
    off_t size = file == 0 ? std::max<off_t>(si.st_size, len) : sd.st_size;
    for (const W& w : grow) {
      if (w.file != file) continue;
      added += len;
      end = std::max(end, w.off + w.len);
    }
    if (end > (size + len - 1) / len * len + added) return 105;
  }
  for (const W& w : grow) {
    int e = PWrite(w.file == 0 ? p.idxfd : p.datfd, w.data, size_t(w.len), w.off);
    if (e) {
      (void)!::ftruncate(p.idxfd, si.st_size);
      (void)!::ftruncate(p.datfd, sd.st_size);
      return e;
    }
  }
  for (const W& w : over) {
    int e = PWrite(w.file == 0 ? p.idxfd : p.datfd, w.data, size_t(w.len), w.off);
    if (e) return e;
  }
  if (dictChanged) {
    int e = PWrite(p.idxfd, p.dict, kDictLen, 0);
    if (e) return e;
  }
  int pi = PairIndex(p);
  for (auto& [k, a] : p.ws) {
    bool hit = false;
    int b = PoolTake(pi, k.first, k.second, &hit);
    std::memcpy(PoolData(b), a.data(), size_t(BlockLen(p, k.first)));
    PoolGive(b);
  }
  p.ws.clear();
  std::memcpy(p.dictStart, p.dict, kDictLen);
  return 0;
}

// Forgets the change set of the running call, an index it added included.
void Rollback(Pair& p) {
  p.ws.clear();
  std::memcpy(p.dict, p.dictStart, kDictLen);
  size_t keys = Get16(p.dictStart + kDNumKeys);
  if (p.keys.size() > keys) p.keys.resize(keys);
}

// ---- locks ----

uint16_t ProcessId() {
  static int id = -1;
  static pid_t owner = 0;
  if (id < 0 || owner != ::getpid()) {  // a forked child has its own
    owner = ::getpid();
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    uint32_t h = 0;
    for (int i = 0; i < 8 && host[i]; ++i) {
      unsigned c = static_cast<unsigned char>(host[i]);
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      h = (h * 32 + (h >> 10) + c) & 0x7FFF;
    }
    id = int((h ^ uint32_t(::getpid())) & 0xFFFF);
  }
  return uint16_t(id);
}

// Open file description locks: they belong to the open file, so closing
// another descriptor of the same file in this process drops none of them.
// Returns 0, EAGAIN when another holder refuses it, or an errno.
int Lock(int fd, bool exclusive, off_t start, off_t len, bool wait) {
  int flags = ::fcntl(fd, F_GETFL);
  bool canWrite = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
  struct flock fl {};
  fl.l_type = short(exclusive && canWrite ? F_WRLCK : F_RDLCK);
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return EAGAIN;
    if (errno == EINVAL || errno == ENOLCK || errno == ENOSYS || errno == EOPNOTSUPP) return 0;
    return errno;
  }
}

void Unlock(int fd, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0 && errno == EINTR) {
  }
}

// ---- free lists ----

static int HeadOff(int kind) { return kind == kNodeList ? kDNodeFree : kDRecFree; }
static int CountOff(int kind) { return kind == kNodeList ? kDLastNode : kDLastRec; }

int HandOut(Pair& p, int kind, uint32_t* out) {
  uint8_t b[kBlock];
  for (int guard = 0; guard < 1000; ++guard) {
    uint32_t head = Get32(p.dict + HeadOff(kind));
    int used = 0;
    bool readable = head != 0 && ReadBlock(p, 0, head, b) == 0;
    if (readable) {
      used = Get16(b) & 0x7FFF;
      readable = used >= 6 && used <= p.ns - 3 && (used - 6) % 4 == 0;
    }
    if (!readable) {
      uint32_t c = Get32(p.dict + CountOff(kind)) + 1;
      if (c == 0 || (kind == kNodeList && c > 0x7FFFFF)) return Fail(105);
      Put32(p.dict + CountOff(kind), c);
      *out = c;
      return 0;
    }
    used -= 4;
    uint32_t v = Get32(b + used);
    Put16(b, uint32_t(used));
    if (used > 2) {
      WriteBlock(p, 0, head, b);
      if (v == 0) continue;  // a damaged entry: never hand out 0
      *out = v;
      return 0;
    }
    Put32(p.dict + HeadOff(kind), v);
    if (kind == kNodeList) {
      *out = head;
      return 0;
    }
    WriteBlock(p, 0, head, b);
    if (GiveBack(p, kNodeList, head) < 0) return -1;
  }
  return Fail(105);
}

int GiveBack(Pair& p, int kind, uint32_t n) {
  uint32_t counter = Get32(p.dict + CountOff(kind));
  if (n == counter) {
    Put32(p.dict + CountOff(kind), counter - 1);
    return 0;
  }
  uint8_t b[kBlock];
  uint32_t head = Get32(p.dict + HeadOff(kind));
  if (head != 0 && ReadBlock(p, 0, head, b) == 0) {
    int used = Get16(b) & 0x7FFF;
    if (used >= 6 && used + 4 < p.ns - 3) {
      Put32(b + used, n);
      Put16(b, uint32_t(used + 4));
      WriteBlock(p, 0, head, b);
      return 0;
    }
  }
  uint32_t m = n;
  if (kind == kRecList && HandOut(p, kNodeList, &m) < 0) return -1;
  std::memset(b, 0, sizeof b);
  Put32(b + 2, head);
  b[p.ns - 3] = kind == kNodeList ? 0xFE : 0xFF;
  b[p.ns - 2] = 0x7F;
  Put16(b, 6);
  if (kind == kRecList) {
    Put32(b + 6, n);
    Put16(b, 10);
  }
  WriteBlock(p, 0, m, b);
  Put32(p.dict + HeadOff(kind), m);
  return 0;
}

// Entries of the record free list, for the record count.
int CountFreeRecords(Pair& p, uint32_t* count) {
  uint8_t b[kBlock];
  uint32_t n = Get32(p.dict + kDRecFree);
  uint32_t total = 0;
  std::unordered_set<uint32_t> seen;
  struct stat st {};
  size_t most = ::fstat(p.idxfd, &st) == 0 ? size_t(st.st_size / p.ns) + 1 : 1000000;
  while (n != 0) {
    if (!seen.insert(n).second || seen.size() > most) return Fail(105);
    if (ReadBlock(p, 0, n, b) < 0) return -1;
    int used = Get16(b) & 0x7FFF;
    if (used < 6 || used > p.ns - 3) return Fail(105);
    total += uint32_t(used - 6) / 4;
    n = Get32(b + 2);
  }
  *count = total;
  return 0;
}

// ---- data slots ----

// Calls piece(block, bytes of the block, offset in the block, offset in the
// slot, length) for each part of record rec's slot, block by block.
template <typename F>
static int EachSlotPiece(Pair& p, uint32_t rec, F piece) {
  if (rec == 0) return Fail(105);
  uint64_t len = uint64_t(p.reclen) + 1;
  uint64_t off = uint64_t(rec - 1) * len;
  uint8_t b[kBlock];
  uint64_t done = 0;
  while (done < len) {
    uint64_t pos = off + done;
    uint32_t blk = uint32_t(pos / kBlock);
    int at = int(pos % kBlock);
    size_t n = size_t(std::min<uint64_t>(uint64_t(kBlock - at), len - done));
    if (ReadBlock(p, 1, blk, b) < 0) return -1;
    piece(blk, b, at, size_t(done), n);
    done += n;
  }
  return 0;
}

int ReadSlot(Pair& p, uint32_t rec, uint8_t* out) {
  return EachSlotPiece(p, rec, [&](uint32_t, const uint8_t* b, int at, size_t done, size_t n) {
    std::memcpy(out + done, b + at, n);
  });
}

int WriteSlot(Pair& p, uint32_t rec, const uint8_t* in) {
  return EachSlotPiece(p, rec, [&](uint32_t blk, uint8_t* b, int at, size_t done, size_t n) {
    std::memcpy(b + at, in + done, n);
    WriteBlock(p, 1, blk, b);
  });
}

}  // namespace isam_detail
