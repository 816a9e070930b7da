// Opening, building and closing pairs, the key descriptions and the
// dictionary, the table of pairs and descriptors, the open locks.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "isam/calls.h"
#include "isam/file_io.h"
#include "isam/log.h"
#include "isam/side.h"

namespace isam_detail {

// Splits a mode into its access part and its lock part. A mode without lock
// bits is taken as ISAUTOLOCK: the pair can then be shared safely.
bool ParseMode(int mode, int* access, int* lock) {
  if (mode & ~(0x0F03 | ISNOLOG)) return false;
  if ((mode & ISNOLOG) && (mode & 0x0F00) != ISEXCLLOCK) return false;
  *access = mode & 3;
  if (*access == 3) return false;
  switch (mode & 0x0F00) {
    case 0x000:
    case 0x200:
    case 0x300: *lock = ISAUTOLOCK; return true;
    case 0x400: *lock = ISMANULOCK; return true;
    case 0x500:
    case 0x800: *lock = ISEXCLLOCK; return true;
    default: return false;
  }
}

bool NameOk(const char* name) {
  if (!name) return false;
  size_t len = std::strlen(name);
  if (len >= 59) return false;
  if (std::strpbrk(name, "<>|")) return false;
  const char* last = std::strrchr(name, '/');
  last = last ? last + 1 : name;
  size_t n = std::strlen(last);
  return n >= 1 && n <= 8;
}

// Checks a caller's key description against the rules for a new index.
bool KeyFromDesc(const keydesc* kd, int reclen, int allowed, Key& k) {
  if (!kd) return false;
  if (kd->flags & ~(ISDUPS | COMPRESS)) return false;
  if (((kd->flags >> 1) & ~allowed) != 0) return false;
  if (kd->nparts < 1 || kd->nparts > NPARTS) return false;
  k = Key{};
  k.flags = kd->flags;
  k.nparts = kd->nparts;
  int total = 0;
  for (int i = 0; i < k.nparts; ++i) {
    const keypart& kp = kd->part[i];
    if (kp.start < 0 || kp.length < 0 || kp.start + kp.length > reclen) return false;
    int t = kp.type;
    if (t < 0 || (t & ~ISDESC) > FLOATTYPE || (t & ~(ISDESC | 7)) != 0) return false;
    static const int sizes[] = {0, 2, 4, 8, 4};
    if ((t & 7) != CHARTYPE && kp.length != sizes[t & 7]) return false;
    k.part[i] = Part{uint16_t(kp.start), uint16_t(kp.length), uint8_t(t)};
    total += kp.length;
  }
  if (total > MAXKEYSIZE) return false;
  k.keylen = total;
  return true;
}

bool SameParts(const Key& a, const Key& b) {
  if (a.nparts != b.nparts) return false;
  for (int i = 0; i < a.nparts; ++i) {
    if (a.part[i].start != b.part[i].start || a.part[i].len != b.part[i].len || a.part[i].type != b.part[i].type)
      return false;
  }
  return true;
}

void FillKeydesc(const Key& k, keydesc* kd) {
  std::memset(kd, 0, sizeof *kd);
  kd->flags = int16_t(k.flags);
  kd->nparts = int16_t(k.nparts);
  for (int i = 0; i < k.nparts; ++i) {
    kd->part[i].start = int16_t(k.part[i].start);
    kd->part[i].length = int16_t(k.part[i].len);
    kd->part[i].type = int16_t(k.part[i].type);
  }
  kd->keylen = int16_t(k.keylen);
  kd->rootnode = int32_t(k.root);
}

// Reads the chain of key-description nodes; every entry must make sense.
int LoadKeys(Pair& p) {
  p.keys.clear();
  int want = Get16(p.dict + kDNumKeys);
  uint8_t b[kBlock];
  uint32_t n = Get32(p.dict + kDKeyDesc);
  std::vector<uint32_t> seen;
  while (n != 0 && int(p.keys.size()) < want) {
    for (uint32_t s : seen)
      if (s == n) return Fail(kIsamCorrupted);
    if (seen.size() > 1000) return Fail(kIsamCorrupted);
    seen.push_back(n);
    if (ReadBlock(p, 0, n, b) < 0) return -1;
    int used = Get16(b) & 0x7FFF;
    if (used < 6 || used > p.ns - 3) return Fail(kIsamCorrupted);
    int off = 6;
    while (off < used && int(p.keys.size()) < want) {
      if (off + 2 > used) return Fail(kIsamCorrupted);
      int len = Get16(b + off);
      if (len < 12 || (len - 7) % 5 != 0 || off + len > used) return Fail(kIsamCorrupted);
      Key k;
      k.nparts = (len - 7) / 5;
      if (k.nparts > NPARTS) return Fail(kIsamCorrupted);
      k.root = Get32(b + off + 2);
      k.flags = (b[off + 6] << 1) & COMPRESS;
      int total = 0;
      for (int i = 0; i < k.nparts; ++i) {
        const uint8_t* q = b + off + 7 + 5 * i;
        uint16_t plen = Get16(q);
        if (i == 0 && (plen & 0x8000)) k.flags |= ISDUPS;
        plen &= 0x7FFF;
        uint16_t start = Get16(q + 2);
        uint8_t type = q[4];
        if (int(start) + plen > p.reclen) return Fail(kIsamCorrupted);
        k.part[i] = Part{start, plen, type};
        total += plen;
      }
      if (total > MAXKEYSIZE || k.root == 0) return Fail(kIsamCorrupted);
      k.keylen = total;
      p.keys.push_back(k);
      off += len;
    }
    n = Get32(b + 2);
  }
  if (int(p.keys.size()) != want || want < 1) return Fail(kIsamCorrupted);
  return 0;
}

// Checks the dictionary just read; the pair's node size and record length
// come from it when it is first opened.
bool DictOk(const uint8_t* d) {
  int ns1 = Get16(d + kDNodeSizeM1);
  int reclen = Get16(d + kDRecLen);
  return Get16(d) == kMagic && ns1 >= 127 && ns1 <= 511 && d[kDFormat] == 2 && reclen >= 1 &&
         reclen <= kMaxRecLen;
}

int ReadDict(Pair& p, uint8_t* d) {
  if (p.overlayDict) {  // a read-only view of a log not yet applied
    std::memcpy(d, p.overlayDictBytes, kDictLen);
    return DictOk(d) ? 0 : Fail(kIsamCorrupted);
  }
  ssize_t n = PRead(p.idxfd, d, kDictLen, 0);
  if (n < 0) return Fail(errno);
  if (n < kDictLen || !DictOk(d)) return Fail(kIsamCorrupted);
  return 0;
}

void ResetPair(Pair& p) { p = Pair{}; }

void ClosePair(Pair& p) {
  PoolDropAll(PairIndex(p));
  LogClose(p);
  CloseSides(p);
  if (p.dictView) Io().Unview(p.dictView, kDictLen);
  if (p.idxfd >= 0) Io().Close(p.idxfd);
  if (p.datfd >= 0) Io().Close(p.datfd);
  for (int fd : p.spareIdx) Io().Close(fd);
  ResetPair(p);
}

int FreeDesc() {
  for (int i = 0; i < kMaxFds; ++i)
    if (!descs[i].used) return i;
  return -1;
}

int FreePair() {
  for (int i = 0; i < kMaxPairs; ++i)
    if (!pairs[i].used) return i;
  return -1;
}

// Takes pair slot pi for the index file ifd just opened.
Pair& NewPair(int pi, const std::string& base, int ifd, const struct stat& st, bool writable, int lock) {
  Pair& p = pairs[pi];
  ResetPair(p);
  p.used = true;
  p.refs = 1;
  p.owner = Pid();
  p.base = base;
  p.idxfd = ifd;
  p.writable = writable;
  p.dev = st.st_dev;
  p.ino = st.st_ino;
  p.lock = lock;
  return p;
}

// Fills descriptor fd for pair pi; the call succeeds with it.
int NewDesc(int fd, int pi, int access, Pos pos) {
  Desc& ds = descs[fd];
  ds = Desc{};
  ds.used = true;
  ds.pair = pi;
  ds.access = access;
  ds.pos = pos;
  iserrno = 0;
  return fd;
}

// Appends an index's description and creates its empty root; fills the tree
// from the stored records when asked.
int AddIndex(Pair& p, Key k, bool fill) {
  uint32_t root = 0;
  if (HandOut(p, kNodeList, &root) < 0) return -1;
  k.root = root;
  if (EmptyRoot(p, k, root) < 0) return -1;
  uint8_t entry[7 + 5 * NPARTS] = {};
  int len = 7 + 5 * k.nparts;
  Put16(entry, uint32_t(len));
  Put32(entry + 2, root);
  entry[6] = uint8_t((k.flags >> 1) & 0x7F);
  for (int i = 0; i < k.nparts; ++i) {
    uint8_t* q = entry + 7 + 5 * i;
    Put16(q, k.part[i].len | (i == 0 && k.dups() ? 0x8000u : 0u));
    Put16(q + 2, k.part[i].start);
    q[4] = k.part[i].type;
  }
  uint8_t b[kBlock];
  uint32_t n = Get32(p.dict + kDKeyDesc);
  for (int guard = 0;; ++guard) {
    if (guard > 1000) return Fail(kIsamCorrupted);
    if (ReadBlock(p, 0, n, b) < 0) return -1;
    int used = Get16(b) & 0x7FFF;
    if (used < 6 || used > p.ns - 3) return Fail(kIsamCorrupted);
    if (used + len < p.ns - 3) {
      std::memcpy(b + used, entry, size_t(len));
      Put16(b, uint32_t(used + len));
      WriteBlock(p, 0, n, b);
      break;
    }
    uint32_t next = Get32(b + 2);
    if (next == 0) {
      uint32_t m = 0;
      if (HandOut(p, kNodeList, &m) < 0) return -1;
      uint8_t nb[kBlock] = {};
      std::memcpy(nb + 6, entry, size_t(len));
      Put16(nb, uint32_t(6 + len));
      nb[p.ns - 3] = 0xFF;
      nb[p.ns - 2] = 0x7E;
      WriteBlock(p, 0, m, nb);
      Put32(b + 2, m);
      WriteBlock(p, 0, n, b);
      break;
    }
    n = next;
  }
  Put16(p.dict + kDNumKeys, Get16(p.dict + kDNumKeys) + 1u);
  p.keys.push_back(k);
  if (!fill) return 0;
  std::vector<uint8_t> slot(size_t(p.reclen) + 1);
  uint32_t last = Get32(p.dict + kDLastRec);
  // Slots beyond the end of the data file are empty: a damaged counter must
  // not make this loop run for ever.
  struct stat st {};
  if (EnsureDat(p) < 0 || Io().Fstat(p.datfd, &st) != 0) return Fail(iserrno ? iserrno : errno);
  uint64_t inFile = uint64_t(st.st_size) / (uint64_t(p.reclen) + 1) + 1;
  if (last > inFile) last = uint32_t(inFile);
  for (uint32_t r = 1; r <= last && r != 0; ++r) {
    if (ReadSlot(p, r, slot.data()) < 0) return -1;
    if (!SlotInUse(slot, p.reclen)) continue;
    Ent e;
    BuildKey(k, slot.data(), e.key);
    e.ptr = r;
    if (Insert(p, k, e) < 0) return -1;
  }
  return 0;
}

int FindIndex(Pair& p, const keydesc* kd) {
  for (size_t i = 0; i < p.keys.size(); ++i) {
    const Key& k = p.keys[i];
    if (k.nparts != kd->nparts) continue;
    bool same = true;
    for (int j = 0; j < k.nparts && same; ++j) {
      same = k.part[j].start == kd->part[j].start && k.part[j].len == (kd->part[j].length & 0x7FFF) &&
             k.part[j].type == kd->part[j].type;
    }
    if (same) return int(i);
  }
  return -1;
}

// A shared open waits a moment for another process that holds the pair
// alone only to recover it or to remove its empty log; an exclusive open
// never waits.
int TakeOpenLock(Pair& p, int lock) {
  int r = lock == ISEXCLLOCK ? Lock(p.idxfd, true, kOpenLockBase, 65536, false)
                             : LockFor(p.idxfd, false, kOpenLockBase + ProcessId(), 1, OpenLockWaitMs());
  if (r == EAGAIN) return Fail(kIsamFileInUse);
  if (r) return Fail(r);
  return 0;
}

// Tries to hold the pair alone for a moment (nobody else has it open); the
// open lock goes back to a shared one with ShareAgain.
bool TryAlone(Pair& p) { return Lock(p.idxfd, true, kOpenLockBase, 65536, false) == 0; }

void ShareAgain(Pair& p) {
  off_t id = ProcessId();
  Lock(p.idxfd, false, kOpenLockBase + id, 1, false);  // converts in place
  if (id > 0) Unlock(p.idxfd, kOpenLockBase, id);
  Unlock(p.idxfd, kOpenLockBase + id + 1, 65536 - id - 1);
}

// The dictionary of a pair being opened, against itself and both files:
// every number must point inside the files, so that no later call trusts
// a damaged counter or head.
int ValidatePair(Pair& p) {
  if (EnsureDat(p) < 0) return -1;
  struct stat si {}, sd {};
  if (Io().Fstat(p.idxfd, &si) != 0 || Io().Fstat(p.datfd, &sd) != 0) return Fail(errno);
  if (!S_ISREG(si.st_mode) || !S_ISREG(sd.st_mode)) return Fail(kIsamCorrupted);
  uint64_t nodes = (uint64_t(si.st_size) + uint64_t(p.ns) - 1) / uint64_t(p.ns);
  uint64_t datEnd = (uint64_t(sd.st_size) + kBlock - 1) / kBlock * kBlock;
  for (auto& [k, a] : p.overlay) {  // blocks a pending log will add
    if (k.first == 0) nodes = std::max<uint64_t>(nodes, k.second);
    else datEnd = std::max<uint64_t>(datEnd, (uint64_t(k.second) + 1) * kBlock);
  }
  const uint8_t* d = p.dict;
  uint32_t lastNode = Get32(d + kDLastNode);
  auto nodeOk = [&](uint32_t n, bool zeroOk) { return (zeroOk && n == 0) || (n >= 2 && n <= lastNode); };
  bool ok = d[2] == 2 && d[3] == 2 && d[4] == 4 && d[5] == 4 && d[kDCompress] <= 7 && lastNode >= 2 &&
            lastNode <= nodes && nodeOk(Get32(d + kDKeyDesc), false) && nodeOk(Get32(d + kDRecFree), true) &&
            nodeOk(Get32(d + kDNodeFree), true) &&
            uint64_t(Get32(d + kDLastRec)) * (uint64_t(p.reclen) + 1) <= datEnd;
  for (const Key& k : p.keys) ok = ok && nodeOk(k.root, false);
  return ok ? 0 : Fail(kIsamCorrupted);
}

constexpr int kNotShared = -2;

// The slot of the pair this process has open on the index file st, or -1.
int PairOf(const struct stat& st) {
  for (int i = 0; i < kMaxPairs; ++i) {
    const Pair& q = pairs[i];
    if (q.used && q.owner == Pid() && q.dev == st.st_dev && q.ino == st.st_ino) return i;
  }
  return -1;
}

// Gives descriptor fd to the pair already open on st: the descriptor, -1
// when the open is refused, or kNotShared when there is no such pair.
int ShareOpenPair(int fd, const struct stat& st, int access, int lock) {
  int i = PairOf(st);
  if (i < 0) return kNotShared;
  Pair& q = pairs[i];
  if (access != ISINPUT && !q.writable && !q.noLocks) return Fail(EACCES);
  if (lock == ISEXCLLOCK && q.lock != ISEXCLLOCK) {
    if (TakeOpenLock(q, ISEXCLLOCK) < 0) return -1;
    q.lock = ISEXCLLOCK;
  }
  q.refs++;
  return NewDesc(fd, i, access, Pos::Before);
}

int Build(const char* name, int reclen, keydesc* key, int mode) {
  if (PoolFatalStarted()) return -1;
  int access = 0, lock = 0;
  if (!ParseMode(mode, &access, &lock)) return Fail(kIsamBadArgument);
  if (!NameOk(name)) return Fail(114);
  if (reclen < 1 || reclen > kMaxRecLen) return Fail(132);
  Key k;
  if (!KeyFromDesc(key, reclen, 7, k)) return Fail(kIsamBadKey);
  int fd = FreeDesc();
  int pi = FreePair();
  if (fd < 0 || pi < 0) return Fail(kIsamTooManyFiles);
  PoolSize();  // the pool exists before any file is touched
  std::string base = name;
  std::string idx = base + ".idx", dat = base + ".dat";
  int ifd = OpenFile(idx, O_RDWR | O_CREAT | O_EXCL, nullptr);
  if (ifd < 0) return Fail(errno);
  int dfd = OpenFile(dat, O_RDWR | O_CREAT | O_EXCL, nullptr);
  if (dfd < 0 && errno == EEXIST) {
    // A data file without its index file is no pair: an empty one (left by
    // a creation cut short) is taken over; one that holds records never is.
    struct stat ds {};
    if (Io().Stat(dat.c_str(), &ds) == 0 && S_ISREG(ds.st_mode) && ds.st_size == 0) {
      dfd = OpenFile(dat, O_RDWR, nullptr);
    } else {
      errno = EEXIST;
    }
  }
  if (dfd < 0) {
    int e = errno;
    Io().Close(ifd);
    Io().Unlink(idx.c_str());
    return Fail(e);
  }
  struct stat st {};
  Io().Fstat(ifd, &st);
  Pair& p = NewPair(pi, base, ifd, st, true, lock);
  p.datfd = dfd;
  p.ns = kBlock;
  p.reclen = reclen;
  auto fail = [&](int e) {
    bool log = p.logfd >= 0;
    ClosePair(p);
    Io().Unlink(idx.c_str());
    Io().Unlink(dat.c_str());
    if (log) Io().Unlink((base + ".log").c_str());
    return Fail(e);
  };
  if (TakeOpenLock(p, lock) < 0) return fail(iserrno);
  // Side files left beside these names belong to no pair now.
  for (int s = 0; s < kSides; ++s) Io().Unlink((base + SideExt(s)).c_str());
  // A log left beside these names belongs to no pair now: a fresh one.
  if (int e = LogOpen(p, true)) return fail(e);
  uint8_t* d = p.dict;
  std::memset(d, 0, kDictLen);
  Put16(d, kMagic);
  d[2] = 2;
  d[3] = 2;
  d[4] = 4;
  d[5] = 4;
  Put16(d + kDNodeSizeM1, kBlock - 1);
  d[kDCompress] = 7;
  d[kDFormat] = 2;
  Put16(d + kDRecLen, uint32_t(reclen));
  Put32(d + kDKeyDesc, 2);
  Put32(d + kDLastNode, 2);
  Put32(d + kDUniqueId, 1);
  uint8_t node2[kBlock] = {};
  Put16(node2, 6);
  node2[kBlock - 3] = 0xFF;
  node2[kBlock - 2] = 0x7E;
  WriteBlock(p, 0, 2, node2);
  if (AddIndex(p, k, false) < 0) return fail(iserrno);
  Put32(d + kDCounter, Get32(d + kDCounter) + 1);
  int w = Commit(p);
  if (w) return fail(w);
  p.seen = Get32(d + kDCounter);
  key->keylen = int16_t(k.keylen);
  key->rootnode = int32_t(p.keys[0].root);
  return NewDesc(fd, pi, access, Pos::None);
}

int Open(const char* name, int mode) {
  if (PoolFatalStarted()) return -1;
  int access = 0, lock = 0;
  if (!ParseMode(mode, &access, &lock)) return Fail(kIsamBadArgument);
  if (!NameOk(name)) return Fail(114);
  int fd = FreeDesc();
  if (fd < 0) return Fail(kIsamTooManyFiles);
  PoolSize();
  std::string base = name;
  // A pair this process has open already is shared: its locks belong to
  // one open file (or, where the classic record locks stand in, to the
  // process, and closing any descriptor of the file would drop them), so
  // it is found by name before a second descriptor is opened.
  {
    struct stat named {};
    if (Io().Stat((base + ".idx").c_str(), &named) == 0) {
      int shared = ShareOpenPair(fd, named, access, lock);
      if (shared != kNotShared) return shared;
    }
  }
  int ifd = OpenFile(base + ".idx", O_RDWR, nullptr);
  bool writable = true;
  // Files the user may not write, or a read-only mount: a reading opener
  // still reads the pair, through descriptors opened for reading only.
  if (ifd < 0 && (errno == EACCES || errno == EROFS) && access == ISINPUT) {
    ifd = OpenFile(base + ".idx", O_RDONLY, nullptr);
    writable = false;
  }
  if (ifd < 0) return Fail(errno);
  struct stat st {};
  if (Io().Fstat(ifd, &st) != 0) {
    int e = errno;
    Io().Close(ifd);
    return Fail(e);
  }
  // The name reached an open pair only between the look above and the
  // open (a rename): the new descriptor is kept until the pair closes.
  {
    int shared = ShareOpenPair(fd, st, access, lock);
    if (shared != kNotShared) {
      pairs[PairOf(st)].spareIdx.push_back(ifd);
      return shared;
    }
  }
  int pi = FreePair();
  if (pi < 0) {
    Io().Close(ifd);
    return Fail(kIsamTooManyFiles);
  }
  Pair& p = NewPair(pi, base, ifd, st, writable, lock);
  if (EnsureDat(p) < 0 || TakeOpenLock(p, lock) < 0) {
    int e = iserrno;
    // Where no lock works at all the pair is still read, as by an opener
    // that cannot write: no recovery, the log only read, every change
    // refused. An exclusive open promises what cannot be had.
    if (e == ENOLCK && lock != ISEXCLLOCK && p.datfd >= 0) {
      p.noLocks = true;
      p.writable = writable = false;
    } else {
      ClosePair(p);
      return Fail(e);
    }
  }
  {
    uint8_t d0[kDictLen];
    if (PRead(p.idxfd, d0, kDictLen, 0) == kDictLen && DictOk(d0)) p.ns = Get16(d0 + kDNodeSizeM1) + 1;
  }
  // A log left by a process or a machine that stopped: replayed when nobody
  // else has the pair open (with others, their calls keep it applied), or
  // only read when this opener cannot write.
  int e = LogOpen(p, false);
  if (e == 0 && (mode & ISNOLOG) && p.logfd < 0) {
    p.durable = false;
    p.scratch = true;
  }
  if (e == 0 && p.logfd >= 0) {
    if (!writable) {
      e = LogOverlay(p);
    } else if (lock == ISEXCLLOCK) {
      e = LogRecover(p);
    } else if (TryAlone(p)) {
      e = LogRecover(p);
      ShareAgain(p);
    }
  }
  if (e) {
    ClosePair(p);
    return Fail(e);
  }
  bool callLock = lock != ISEXCLLOCK && !p.noLocks;
  if (callLock) {
    int r = LockCall(p.idxfd, false, kCallLockBase + ProcessId(), 1, LockWaitMs());
    if (r) {
      ClosePair(p);
      return Fail(r == EAGAIN ? kIsamLocked : r);
    }
  }
  int rc = 0;
  if (p.durable && writable && (e = LogCatchUp(p, lock == ISEXCLLOCK))) rc = Fail(e);
  if (rc == 0) rc = ReadDict(p, p.dict);
  if (rc == 0) {
    p.ns = Get16(p.dict + kDNodeSizeM1) + 1;
    p.reclen = Get16(p.dict + kDRecLen);
    std::memcpy(p.dictStart, p.dict, kDictLen);
    rc = LoadKeys(p);
  }
  if (rc == 0) rc = ValidatePair(p);
  if (callLock) Unlock(p.idxfd, kCallLockBase + ProcessId(), 1);
  if (rc < 0) {
    int e = iserrno;
    ClosePair(p);
    return Fail(e);
  }
  p.seen = Get32(p.dict + kDCounter);
  // The read cache holds every open pair's files where it can: a scan in
  // tone order of a pair larger than it read a block from the file a row.
  // The data file's length is the dictionary's last record's end.
  p.fileBytes = uint64_t(st.st_size) + uint64_t(Get32(p.dict + kDLastRec)) * (uint64_t(p.reclen) + 1);
  uint64_t open = 0;
  for (const Pair& q : pairs)
    if (q.used) open += q.fileBytes;
  PoolFitCache(open);
  return NewDesc(fd, pi, access, Pos::Before);
}

int Close(int fd) {
  if (PoolFatalStarted()) return -1;
  if (fd < 0 || fd >= kMaxFds || !descs[fd].used) return Fail(kIsamNotOpen);
  Desc& d = descs[fd];
  Pair& p = pairs[d.pair];
  if (p.owner == Pid()) ReleaseRecordLock(d, p);  // never a parent's lock
  d = Desc{};
  int e = 0;
  if (--p.refs <= 0) {
    if (p.owner == Pid()) {
      LetReadsGo(p);
      // Blocks an ISEXCLLOCK pair kept back go in place first. A durable
      // pair's log still holds them if that fails (the next open writes
      // them); without the log they are lost, and the call says so.
      e = FlushDeferred(p);
      if (p.durable) e = 0;
      LogFinish(p);  // checkpoint, and the last one out removes the log
    }
    ClosePair(p);
  }
  if (e) return Fail(e);
  iserrno = 0;
  return 0;
}

int AddIndexCall(int fd, keydesc* key) {
  if (PoolFatalStarted()) return -1;
  Call c;
  if (Begin(fd, true, 2, c) < 0) return -1;
  Pair& p = *c.p;
  if (p.lock != ISEXCLLOCK) return Reject(c, kIsamNeedExclusive);
  Key k;
  if (!KeyFromDesc(key, p.reclen, p.dict[kDCompress], k)) return Reject(c, kIsamBadKey);
  for (const Key& old : p.keys)
    if (SameParts(old, k)) return Reject(c, kIsamIndexExists);
  if (End(c, AddIndex(p, k, true)) < 0) return -1;  // rolling back drops the key again
  key->keylen = int16_t(k.keylen);
  key->rootnode = int32_t(p.keys.back().root);
  return 0;
}

int IndexInfoIn(Call& c, void* buffer, int number) {
  Pair& p = *c.p;
  if (!buffer || number < 0) return Reject(c, kIsamBadArgument);
  if (number > int(p.keys.size())) return Reject(c, kIsamBadKey);
  if (number == 0) {
    uint32_t freeRecs = 0;
    if (CountFreeRecords(p, &freeRecs) < 0) return End(c, -1);
    dictinfo di{};
    di.nkeys = int16_t(p.keys.size());
    di.recsize = int16_t(p.reclen);
    di.idxsize = int16_t(p.ns - 1);
    uint32_t last = Get32(p.dict + kDLastRec);
    di.nrecords = int32_t(last >= freeRecs ? last - freeRecs : 0);
    std::memcpy(buffer, &di, sizeof di);
  } else {
    keydesc kd;
    FillKeydesc(p.keys[size_t(number - 1)], &kd);
    std::memcpy(buffer, &kd, sizeof kd);
  }
  return End(c, 0);
}

int IndexInfo(int fd, void* buffer, int number) {
  return Reading(fd, 0, [&](Call& c) { return IndexInfoIn(c, buffer, number); });
}

// A call with nothing to do: its frame lets go of the record the last call
// read, as every call's does.
int Release(int fd) {
  return Reading(fd, 0, [](Call& c) { return End(c, 0); });
}

}  // namespace isam_detail
