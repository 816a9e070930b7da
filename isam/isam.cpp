// The calls of the ISAM layer: building and opening pairs, the descriptor
// table, positioning and reading, and the changing calls.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "isam/file_io.h"
#include "isam/isam_io.h"
#include "isam/log.h"

int iserrno = 0;

using namespace isam_detail;

namespace {

constexpr int kMaxRecLen = 32511;

// Splits a mode into its access part and its lock part. A mode without lock
// bits is taken as ISAUTOLOCK: the pair can then be shared safely.
bool ParseMode(int mode, int* access, int* lock) {
  if (mode & ~0x0F03) return false;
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
      if (s == n) return Fail(105);
    if (seen.size() > 1000) return Fail(105);
    seen.push_back(n);
    if (ReadBlock(p, 0, n, b) < 0) return -1;
    int used = Get16(b) & 0x7FFF;
    if (used < 6 || used > p.ns - 3) return Fail(105);
    int off = 6;
    while (off < used && int(p.keys.size()) < want) {
      if (off + 2 > used) return Fail(105);
      int len = Get16(b + off);
      if (len < 12 || (len - 7) % 5 != 0 || off + len > used) return Fail(105);
      Key k;
      k.nparts = (len - 7) / 5;
      if (k.nparts > NPARTS) return Fail(105);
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
        if (int(start) + plen > p.reclen) return Fail(105);
        k.part[i] = Part{start, plen, type};
        total += plen;
      }
      if (total > MAXKEYSIZE || k.root == 0) return Fail(105);
      k.keylen = total;
      p.keys.push_back(k);
      off += len;
    }
    n = Get32(b + 2);
  }
  if (int(p.keys.size()) != want || want < 1) return Fail(105);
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
    return DictOk(d) ? 0 : Fail(105);
  }
  ssize_t n = PRead(p.idxfd, d, kDictLen, 0);
  if (n < 0) return Fail(errno);
  if (n < kDictLen || !DictOk(d)) return Fail(105);
  return 0;
}

void ResetPair(Pair& p) { p = Pair{}; }

void ClosePair(Pair& p) {
  PoolDropAll(PairIndex(p));
  LogClose(p);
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

// Record locks belong to the pair's open data file, which every descriptor
// of the pair in this process shares: a lock that another of them still
// holds must outlive this one's.
bool HeldByOther(const Pair& p, const Desc* self, uint32_t rec) {
  for (const Desc& o : descs)
    if (o.used && &o != self && &pairs[o.pair] == &p && o.lockedRec == rec) return true;
  return false;
}

void ReleaseRecord(Pair& p, const Desc* self, uint32_t rec) {
  if (rec && p.datfd >= 0 && !HeldByOther(p, self, rec)) Unlock(p.datfd, kRecLockBase + off_t(rec), 1);
}

void ReleaseRecordLock(Desc& d, Pair& p) {
  ReleaseRecord(p, &d, d.lockedRec);
  d.lockedRec = 0;
}

// Test switches for the negative controls of the tests of several processes.
bool uncheckedUnlockedReads = false;  // a call without its lock trusts the cache unchecked
bool earlyChangeUnlock = false;       // a changed record is let go before the change is on disk

}  // namespace

void isam_detail::UncheckedUnlockedReadsForTest(bool on) { uncheckedUnlockedReads = on; }
void isam_detail::EarlyChangeUnlockForTest(bool on) { earlyChangeUnlock = on; }

namespace {

// The frame of every call on an open descriptor: the call lock, a fresh look
// at the dictionary and, at the end, writing the call's changes and settling
// the record locks.
//
// The record a descriptor's last read locked stays locked into its next
// call and is let go at that call's end, unless the call reads or changes
// the same record: then it is neither let go nor taken again. Before a call
// waits for another process's call it lets it go, as every call did at its
// start, since that other call may be about to change it.
//
// A reading call on a shared pair without a log starts without its call
// lock (unlocked). What this process has cached is the pair as of the
// dictionary it last had, and while that dictionary is the one on disk,
// that is the pair's state: a writer writes its dictionary last, after
// every node and block of its call. So such a call works on the cache
// only, and
// - before it reads anything from the files it takes its call lock (which
//   waits for a writer's call as before) and goes on if the dictionary is
//   still the one it had, else it starts again under the lock;
// - at its end it takes the record lock of the record it read and only then
//   compares the dictionary on disk with its own: equal, its answer is the
//   pair as it is, and the record cannot change while it stays locked (a
//   writer holds the record it changes locked until its dictionary is
//   written); different, or the record lock refused, it starts again under
//   the call lock, which also waits for a writer that holds the record.
// No call fails or waits where it did not before; only a writer's call in
// progress is no longer waited for by a reader that needs nothing of it.
// A durable pair's calls first apply what a killed writer logged, which
// needs the call lock: they always take it.
struct Call {
  Desc* d = nullptr;
  Pair* p = nullptr;
  bool changing = false;
  bool locked = false;
  bool unlocked = false;  // a reading call running without its call lock
  bool checked = false;   // ...whose view has been found to be the pair's
  bool again = false;     // ...that must start again under its call lock
  int lockErr = 0;        // ...whose call lock could not be had
  uint32_t held = 0;      // the record the descriptor held read locked at the start
  uint32_t took = 0;      // the record it holds read locked at the end
  bool tookNew = false;   // ...locked by this call, not held before
  uint32_t changed = 0;   // the record write locked for the call's change
  Desc saved;             // the descriptor as an unlocked call found it
};

constexpr int kAgain = -2;  // Reading: the body is run again

uint64_t callCount = 0;  // numbers the calls (Pair::call)

Call* active = nullptr;  // the call in progress, for the guard below

void Unframe(Call& c) {
  active = nullptr;
  Pair& p = *c.p;
  p.unlockedRead = false;
  if (c.locked) {
    if (c.changing) Unlock(p.idxfd, kCallLockBase, 65536);
    else Unlock(p.idxfd, kCallLockBase + ProcessId(), 1);
    c.locked = false;
  }
}

void LetGoHeld(Call& c) {
  ReleaseRecord(*c.p, c.d, c.held);
  c.held = 0;
  c.d->lockedRec = 0;
}

// Takes the call lock; see Call for the record read last.
int TakeCallLock(Call& c) {
  Pair& p = *c.p;
  if (p.noLocks) return 0;  // a reading call where no lock works (see Begin)
  bool write = c.changing && p.writable;
  off_t start = c.changing ? kCallLockBase : kCallLockBase + ProcessId();
  off_t len = c.changing ? 65536 : 1;
  int r = LockAs(p.idxfd, write, start, len, 0);
  if (r == EAGAIN) {
    LetGoHeld(c);
    r = LockAs(p.idxfd, write, start, len, LockWaitMs());
  }
  if (r) {
    LetGoHeld(c);
    return Fail(r == EAGAIN ? 107 : r);
  }
  c.locked = true;
  return 0;
}

int Abort(Call& c, int e) {
  LetGoHeld(c);
  Unframe(c);
  return Fail(e);
}

// Under the call lock: what a killed writer logged, then the dictionary.
int LookAgain(Call& c) {
  Pair& p = *c.p;
  // What another process logged but did not write in place comes first.
  int e = 0;
  if (p.durable) e = p.writable ? LogCatchUp(p, p.lock == ISEXCLLOCK) : LogOverlay(p);
  if (e) return Abort(c, e);
  if (p.dictHeld) {
    // An ISEXCLLOCK pair changes only through this process: nothing to read.
    std::memcpy(p.dictStart, p.dict, kDictLen);
    active = &c;
    return 0;
  }
  uint8_t dict[kDictLen];
  e = ReadDict(p, dict) < 0 ? iserrno : 0;
  if (e == 0 && (Get16(dict + kDNodeSizeM1) + 1 != p.ns || Get16(dict + kDRecLen) != p.reclen ||
                 size_t(Get16(dict + kDNumKeys)) != p.keys.size()))
    e = 105;  // another process made it a different pair
  if (e) return Abort(c, e);
  uint32_t counter = Get32(dict + kDCounter);
  if (counter != p.seen) {
    PoolDrop(PairIndex(p), !p.ws.empty());
    p.seen = counter;
  }
  std::memcpy(p.dict, dict, kDictLen);
  std::memcpy(p.dictStart, dict, kDictLen);
  p.dictHeld = p.lock == ISEXCLLOCK;
  active = &c;
  return 0;
}

bool UnlockedReadsAllowed(const Pair& p) {
  return p.lock == ISAUTOLOCK && !p.durable && !p.needReplay && p.overlay.empty() && !p.overlayDict &&
         p.ws.empty() && p.seen == Get32(p.dict + kDCounter);
}

int Begin(int fd, bool changing, int needAccess, Call& c) {
  if (fd < 0 || fd >= kMaxFds || !descs[fd].used) return Fail(101);
  Desc& d = descs[fd];
  Pair& p = pairs[d.pair];
  // Descriptors inherited through fork share the parent's open files and so
  // its locks: in the child they count as not open (isclose still frees them).
  if (p.owner != Pid()) return Fail(101);
  c.d = &d;
  c.p = &p;
  c.changing = changing;
  // needAccess: 1 reading, 2 writing.
  if ((needAccess == 1 && d.access == ISOUTPUT) || (needAccess == 2 && d.access == ISINPUT))
    return Fail(101);
  // Nothing could keep another writer out: the pair is only read.
  if (changing && p.noLocks) return Fail(ENOLCK);
  Touch(p);
  p.call = ++callCount;
  c.held = d.lockedRec;
  if (!changing && UnlockedReadsAllowed(p)) {
    c.unlocked = true;
    c.saved = d;
    p.unlockedRead = true;
    active = &c;
    return 0;
  }
  if (p.lock != ISEXCLLOCK && TakeCallLock(c) < 0) return -1;
  return LookAgain(c);
}

// Whether the dictionary on disk is the one this process has: looked at
// through a view of the index file's first page where the file interface
// gives one (the same bytes a read would give, without the read's system
// call, a third of an unlocked read's), else read. A view that can no
// longer be read counts as a change: the call starts again and reads.
bool StillAsSeen(Pair& p) {
  if (uncheckedUnlockedReads) return true;
  uint8_t dict[kDictLen];
  if (!p.viewTried) {
    p.viewTried = true;
    p.dictView = Io().View(p.idxfd, kDictLen);
  }
  if (p.dictView) return Io().ReadView(p.dictView, dict, kDictLen) && std::memcmp(dict, p.dict, kDictLen) == 0;
  return PRead(p.idxfd, dict, kDictLen, 0) == kDictLen && std::memcmp(dict, p.dict, kDictLen) == 0;
}

// An unlocked call's view may be stale: it starts again from the
// descriptor as it found it, under the call lock. kAgain, or -1 when the
// lock or the dictionary cannot be had (the call fails as a call that
// could not begin).
void DropRecord(Call& c);

int RunAgain(Call& c) {
  Pair& p = *c.p;
  DropRecord(c);
  *c.d = c.saved;
  c.d->lockedRec = c.held;
  c.unlocked = c.checked = c.again = false;
  p.unlockedRead = false;
  if (!c.locked && TakeCallLock(c) < 0) {
    Unframe(c);
    return -1;
  }
  if (LookAgain(c) < 0) return -1;
  return kAgain;
}

}  // namespace

int isam_detail::LockReadingCall(Pair& p) {
  Call& c = *active;
  p.unlockedRead = false;
  c.unlocked = false;
  if (TakeCallLock(c) < 0) {
    c.lockErr = iserrno;
    return -1;
  }
  if (!StillAsSeen(p)) {
    c.again = true;
    return Fail(105);  // not seen by the caller: the call starts again
  }
  return 0;
}

namespace {

int Reject(Call& c, int e);

// Takes the read lock of the record a reading call returns (none when the
// descriptor, or another of this process, holds it already). 0, or what the
// call returns.
int TakeRecord(Call& c, uint32_t rec) {
  Pair& p = *c.p;
  if (c.took == rec) return 0;
  bool had = rec == c.held || HeldByOther(p, c.d, rec) || p.noLocks;
  if (!had) {
    int r = LockAs(p.datfd, false, kRecLockBase + off_t(rec), 1, 0);
    if (r && c.unlocked) return RunAgain(c);  // perhaps a writer's: wait for its call
    if (r) {
      c.d->readflag = false;
      return Reject(c, r == EAGAIN ? 107 : r);
    }
  }
  c.took = rec;
  c.tookNew = !had;
  return 0;
}

// The record taken is not the call's answer after all.
void DropRecord(Call& c) {
  if (c.took && c.tookNew && c.p->datfd >= 0) Unlock(c.p->datfd, kRecLockBase + off_t(c.took), 1);
  c.took = 0;
  c.tookNew = false;
}

// The record a reading call returns, locked; an unlocked call then checks
// its view. 0, or what the call returns.
int HoldRecord(Call& c, uint32_t rec) {
  if (int r = TakeRecord(c, rec)) return r;
  if (c.unlocked) {
    if (!StillAsSeen(*c.p)) return RunAgain(c);
    c.checked = true;
  }
  return 0;
}

// The records at the end of a call: the one changed is let go (or goes back
// to a read lock another descriptor holds) once the change is on disk; the
// one held from the last read is let go unless the call read it again.
void SettleRecords(Call& c) {
  Pair& p = *c.p;
  Desc& d = *c.d;
  d.lockedRec = 0;
  if (c.changed) {
    if (p.datfd >= 0) {
      if (HeldByOther(p, nullptr, c.changed)) Lock(p.datfd, false, kRecLockBase + off_t(c.changed), 1, false);
      else Unlock(p.datfd, kRecLockBase + off_t(c.changed), 1);
    }
    if (c.held == c.changed) c.held = 0;  // that was its lock too
    c.changed = 0;
  }
  if (c.held && c.held != c.took) ReleaseRecord(p, &d, c.held);
  c.held = 0;
  d.lockedRec = c.took;
}

int End(Call& c, int rc) {
  Pair& p = *c.p;
  if (c.again || (c.unlocked && !c.checked && !StillAsSeen(p))) return RunAgain(c);
  if (c.lockErr) {
    // The call lock could not be had: as a call that could not begin.
    DropRecord(c);
    *c.d = c.saved;
    c.d->lockedRec = 0;
    Unframe(c);
    return Fail(c.lockErr);
  }
  int e = iserrno;
  if (c.changed && earlyChangeUnlock) SettleRecords(c);
  if (rc == 0 && c.changing) {
    uint32_t before = Get32(p.dictStart + kDCounter);
    if (!p.ws.empty()) Put32(p.dict + kDCounter, Get32(p.dict + kDCounter) + 1);
    int w = Commit(p);
    if (w) {
      rc = -1;
      e = w;
      PoolDropAll(PairIndex(p));
      p.dictHeld = false;  // the disk may hold part of the call: read it again
    } else {
      NoteCommitted(p, before);
      if (p.durable && p.logEnd >= logCheckpointAt) (void)LogCheckpoint(p);  // a failure keeps the log, which stays valid
    }
  }
  if (rc != 0) Rollback(p);
  p.seen = Get32(p.dict + kDCounter);
  if (rc != 0) DropRecord(c);
  SettleRecords(c);
  Unframe(c);
  iserrno = rc == 0 ? 0 : e;
  return rc;
}

int Reject(Call& c, int e) {
  iserrno = e;
  return End(c, -1);
}

// Runs a reading call's body, again under the call lock when an unlocked
// run finds its view stale.
template <typename Body>
int Reading(int fd, int needAccess, Body body) {
  if (PoolFatalStarted()) return -1;
  Call c;
  if (Begin(fd, false, needAccess, c) < 0) return -1;
  int rc;
  while ((rc = body(c)) == kAgain) {
  }
  return rc;
}

bool SlotInUse(const std::vector<uint8_t>& slot, int reclen) { return slot[size_t(reclen)] == 0x0A; }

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
    if (guard > 1000) return Fail(105);
    if (ReadBlock(p, 0, n, b) < 0) return -1;
    int used = Get16(b) & 0x7FFF;
    if (used < 6 || used > p.ns - 3) return Fail(105);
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

void SetPosition(Desc& d, Pair& p, Pos pos, const Path& path, const Ent* e) {
  d.pos = pos;
  d.path = path;
  if (e) d.curEnt = *e;
  d.seen = Get32(p.dict + kDCounter);
  d.lost = false;
}

void Unposition(Desc& d) {
  d.pos = Pos::None;
  d.readflag = false;
  d.lost = false;
  d.path.clear();
}

// Before moving from the current entry: when the pair changed since it was
// found, look it up again by key and duplicate number. If it is gone, the
// entry found in its place is the one that followed it.
int Refind(Desc& d, Pair& p) {
  if (d.pos != Pos::On || d.seen == Get32(p.dict + kDCounter)) return 0;
  const Key& k = p.keys[size_t(d.cur)];
  Ent sk = d.curEnt;
  Path path;
  bool after = false;
  Ent e;
  if (Search(p, k, sk, Mode::Exact, k.keylen, path, after, &e) < 0) return -1;
  uint32_t ptr = d.curEnt.ptr;
  if (after) {
    SetPosition(d, p, Pos::After, path, nullptr);
    d.lost = true;
    d.readflag = false;
    return 0;
  }
  bool same = CompareKeys(k, e.key, d.curEnt.key, k.keylen) == 0 && e.ptr == ptr;
  SetPosition(d, p, Pos::On, path, &e);
  if (!same) {
    d.lost = true;
    d.readflag = false;
  }
  return 0;
}

// Moves one entry forward (dir > 0) or back from the position.
int Move(Desc& d, Pair& p, int dir) {
  const Key& k = p.keys[size_t(d.cur)];
  if (d.pos == Pos::On && !d.path.empty()) {
    const Level& lv = d.path.back();
    if (dir > 0 ? lv.idx + 1 < lv.cnt : lv.idx > 0) {
      // The entry is in the same leaf (as for most steps of a scan): only
      // the leaf's index moves, without copying the path. A damaged leaf
      // leaves the position where it was.
      uint32_t then = 0;
      if (StepInLeaf(p, k, d.path, dir, &d.curEnt, &then) < 0) return -1;
      PrefetchSlot(p, then);  // most likely the record of the next call
      d.seen = Get32(p.dict + kDCounter);
      d.lost = false;
      return 0;
    }
  }
  Ent e;
  bool end = false;
  int r = 0;
  if (dir > 0) {
    if (d.pos == Pos::After) return 0;
    Path path = d.path;
    r = d.pos == Pos::Before ? First(p, k, path, end, &e) : StepForward(p, k, path, end, &e);
    if (r < 0) return -1;
    SetPosition(d, p, end ? Pos::After : Pos::On, path, end ? nullptr : &e);
  } else {
    if (d.pos == Pos::Before) return 0;
    Path path = d.path;
    r = d.pos == Pos::After ? Last(p, k, path, end, &e) : StepBack(p, k, path, end, &e);
    if (r < 0) return -1;
    SetPosition(d, p, end ? Pos::Before : Pos::On, path, end ? nullptr : &e);
  }
  return 0;
}

// Positions by key as isstart and isread do; 111 when nothing fits.
int PositionByKey(Desc& d, Pair& p, const char* record, int cmplen, int mode) {
  const Key& k = p.keys[size_t(d.cur)];
  Ent sk;
  BuildKey(k, reinterpret_cast<const uint8_t*>(record), sk.key);
  sk.dup = 0;
  Path path;
  bool after = false;
  Ent e;
  if (Search(p, k, sk, mode == ISGREAT ? Mode::Great : Mode::Exact, cmplen, path, after, &e) < 0) return -1;
  if (after || (mode == ISEQUAL && CompareKeys(k, sk.key, e.key, cmplen) != 0)) return Fail(111);
  SetPosition(d, p, Pos::On, path, &e);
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
  if (r == EAGAIN) return Fail(113);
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
  if (!S_ISREG(si.st_mode) || !S_ISREG(sd.st_mode)) return Fail(105);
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
  return ok ? 0 : Fail(105);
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

}  // namespace

static int Build(const char* name, int reclen, keydesc* key, int mode) {
  if (PoolFatalStarted()) return -1;
  int access = 0, lock = 0;
  if (!ParseMode(mode, &access, &lock)) return Fail(102);
  if (!NameOk(name)) return Fail(114);
  if (reclen < 1 || reclen > kMaxRecLen) return Fail(132);
  Key k;
  if (!KeyFromDesc(key, reclen, 7, k)) return Fail(103);
  int fd = FreeDesc();
  int pi = FreePair();
  if (fd < 0 || pi < 0) return Fail(104);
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

static int Open(const char* name, int mode) {
  if (PoolFatalStarted()) return -1;
  int access = 0, lock = 0;
  if (!ParseMode(mode, &access, &lock)) return Fail(102);
  if (!NameOk(name)) return Fail(114);
  int fd = FreeDesc();
  if (fd < 0) return Fail(104);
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
  if (ifd < 0 && errno == EACCES && access == ISINPUT) {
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
    return Fail(104);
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
    int r = Lock(p.idxfd, false, kCallLockBase + ProcessId(), 1, true);
    if (r) {
      ClosePair(p);
      return Fail(r == EAGAIN ? 107 : r);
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
  return NewDesc(fd, pi, access, Pos::Before);
}

static int Close(int fd) {
  if (PoolFatalStarted()) return -1;
  if (fd < 0 || fd >= kMaxFds || !descs[fd].used) return Fail(101);
  Desc& d = descs[fd];
  Pair& p = pairs[d.pair];
  if (p.owner == Pid()) ReleaseRecordLock(d, p);  // never a parent's lock
  d = Desc{};
  int e = 0;
  if (--p.refs <= 0) {
    if (p.owner == Pid()) {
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

static int AddIndexCall(int fd, keydesc* key) {
  if (PoolFatalStarted()) return -1;
  Call c;
  if (Begin(fd, true, 2, c) < 0) return -1;
  Pair& p = *c.p;
  if (p.lock != ISEXCLLOCK) return Reject(c, 106);
  Key k;
  if (!KeyFromDesc(key, p.reclen, p.dict[kDCompress], k)) return Reject(c, 103);
  for (const Key& old : p.keys)
    if (SameParts(old, k)) return Reject(c, 108);
  if (End(c, AddIndex(p, k, true)) < 0) return -1;  // rolling back drops the key again
  key->keylen = int16_t(k.keylen);
  key->rootnode = int32_t(p.keys.back().root);
  return 0;
}

static int IndexInfoIn(Call& c, void* buffer, int number) {
  Pair& p = *c.p;
  if (!buffer || number < 0) return Reject(c, 102);
  if (number > int(p.keys.size())) return Reject(c, 103);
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

static int IndexInfo(int fd, void* buffer, int number) {
  return Reading(fd, 0, [&](Call& c) { return IndexInfoIn(c, buffer, number); });
}

static int StartIn(Call& c, keydesc* key, int length, char* record, int mode) {
  Desc& d = *c.d;
  Pair& p = *c.p;
  Unposition(d);
  if (!key || (mode != ISFIRST && mode != ISLAST && mode != ISEQUAL && mode != ISGREAT && mode != ISGTEQ))
    return Reject(c, 102);
  int idx = FindIndex(p, key);
  if (idx < 0) return Reject(c, 103);
  d.cur = idx;
  const Key& k = p.keys[size_t(idx)];
  if (length < 0 || length > k.keylen) return Reject(c, 102);
  int cmplen = length == 0 ? k.keylen : length;
  Path none;
  if (mode == ISFIRST) {
    SetPosition(d, p, Pos::Before, none, nullptr);
  } else if (mode == ISLAST) {
    SetPosition(d, p, Pos::After, none, nullptr);
  } else {
    if (!record) return Reject(c, 102);
    if (PositionByKey(d, p, record, cmplen, mode) < 0) return End(c, -1);
  }
  return End(c, 0);
}

static int Start(int fd, keydesc* key, int length, char* record, int mode) {
  return Reading(fd, 1, [&](Call& c) { return StartIn(c, key, length, record, mode); });
}

static int ReadIn(Call& c, char* record, int mode) {
  Desc& d = *c.d;
  Pair& p = *c.p;
  if (!record || mode < ISFIRST || mode > ISGTEQ) return Reject(c, 102);
  const Key& k = p.keys[size_t(d.cur)];
  int dir = 1;
  switch (mode) {
    case ISFIRST:
      d.pos = Pos::Before;
      d.readflag = false;
      if (Move(d, p, 1) < 0) break;
      goto scan;
    case ISLAST:
      d.pos = Pos::After;
      d.readflag = false;
      dir = -1;
      if (Move(d, p, -1) < 0) break;
      goto scan;
    case ISEQUAL:
    case ISGREAT:
    case ISGTEQ:
      d.readflag = false;
      if (PositionByKey(d, p, record, k.keylen, mode) < 0) {
        Unposition(d);
        return End(c, -1);
      }
      goto scan;
    case ISNEXT:
    case ISPREV:
    case ISCURR:
      if (d.pos == Pos::None) return Reject(c, 112);
      if (Refind(d, p) < 0) return End(c, -1);
      if (mode == ISCURR) {
        if (d.lost || d.pos != Pos::On) return Reject(c, 112);
        dir = 0;
      } else if (mode == ISNEXT) {
        if (d.readflag || d.pos == Pos::Before) {
          if (Move(d, p, 1) < 0) break;
        }
      } else {
        dir = -1;
        if (Move(d, p, -1) < 0) break;
      }
      goto scan;
  }
  return End(c, -1);

scan: {
  // Entries whose slot is not in use are passed over in the mode's direction.
  // The slot's bytes are read where they lie; one buffer serves a slot that
  // spans two blocks (the layer runs in one thread).
  static std::vector<uint8_t> spare;
  if (spare.size() < size_t(p.reclen) + 1) spare.resize(size_t(p.reclen) + 1);
  const uint8_t* slot = nullptr;
  uint32_t limit = Get32(p.dict + kDLastRec) + 2;
  for (uint32_t steps = 0;; ++steps) {
    if (d.pos != Pos::On) {
      d.readflag = false;
      return Reject(c, 110);
    }
    if (steps > limit) return Reject(c, 105);
    if (!(slot = SlotBytes(p, d.curEnt.ptr, spare.data()))) {
      d.readflag = false;
      return End(c, -1);
    }
    if (slot[p.reclen] == 0x0A) break;  // in use
    if (dir == 0) {
      d.readflag = false;
      return Reject(c, 112);
    }
    if (mode == ISEQUAL) {
      Unposition(d);
      return Reject(c, 111);
    }
    if (Move(d, p, dir) < 0) return End(c, -1);
    if (d.pos != Pos::On && (mode == ISGREAT || mode == ISGTEQ)) {
      Unposition(d);
      return Reject(c, 111);
    }
  }
  if (p.lock == ISAUTOLOCK && p.datfd >= 0) {
    if (int r = HoldRecord(c, d.curEnt.ptr)) return r;
  }
  std::memcpy(record, slot, size_t(p.reclen));  // the lock above touched no block
  d.readflag = true;
  d.lost = false;
  return End(c, 0);
}
}

namespace {

bool quickSteps = true;  // test switch: off, every step takes the whole call
uint64_t quickStepsTaken = 0;

// ISNEXT and ISPREV on an ISEXCLLOCK pair, one entry on in the leaf the
// last walk checked: most calls of a scan. Nothing else changes such a
// pair and its dictionary is held, so while the change counter is the one
// the position was found at, the leaf is the node the last walk checked at
// the pool's present epoch and the record's slot, in use, lies where the
// pool or its cache holds it, the whole call would take no lock, read
// nothing, look nothing up again and undo nothing: it would step in the
// leaf's bytes and copy the slot. That is done here, leaving the
// descriptor, the pair and iserrno as the whole call would. Anything else
// (the leaf's end, a record not in use, another lock mode, a log to catch
// up with, a change since the position was found) returns false with
// nothing changed, and the whole call runs. The frame it saves was most of
// a step's instructions.
bool QuickStep(int fd, char* record, int mode) {
  if (!quickSteps || fd < 0 || fd >= kMaxFds || !record) return false;
  Desc& d = descs[fd];
  if (!d.used || d.access == ISOUTPUT || d.pos != Pos::On || d.lockedRec != 0) return false;
  if (mode == ISNEXT ? !d.readflag : mode != ISPREV) return false;
  Pair& p = pairs[d.pair];
  if (p.lock != ISEXCLLOCK || !p.dictHeld || p.owner != Pid() || PoolFatalStarted()) return false;
  if (p.durable && (!p.writable || p.logCutAt >= 0 || p.needReplay)) return false;
  if (d.seen != Get32(p.dict + kDCounter)) return false;
  const Key& k = p.keys[size_t(d.cur)];
  LeafStep st;
  if (!PeekInLeaf(p, k, d.path, mode == ISNEXT ? 1 : -1, &st)) return false;
  HeldBytes slot;
  size_t len = size_t(p.reclen);
  if (!HeldSlot(p, st.ptr, &slot)) return false;
  if ((slot.n > len ? slot.part[0][len] : slot.part[1][len - slot.n]) != 0x0A) return false;  // not in use
  Touch(p);
  p.call = ++callCount;
  d.path.back().idx = st.idx;
  RawEntry(k, st.entry, d.curEnt);
  PrefetchSlot(p, st.then);  // most likely the record of the call after next
  if (slot.n > len) {
    std::memcpy(record, slot.part[0], len);
  } else {
    std::memcpy(record, slot.part[0], slot.n);
    std::memcpy(record + slot.n, slot.part[1], len - slot.n);
  }
  d.readflag = true;
  d.lost = false;
  p.seen = d.seen;
  ++quickStepsTaken;
  iserrno = 0;
  return true;
}

}  // namespace

void isam_detail::QuickStepsForTest(bool on) { quickSteps = on; }
uint64_t isam_detail::QuickStepsTakenForTest() { return quickStepsTaken; }

static int Read(int fd, char* record, int mode) {
  if ((mode == ISNEXT || mode == ISPREV) && QuickStep(fd, record, mode)) return 0;
  return Reading(fd, 1, [&](Call& c) { return ReadIn(c, record, mode); });
}

namespace {

// While a process changes a record, no other process may hold it read; it
// stays write locked until the change is on disk (End). A record this
// descriptor holds read locked from its last read is turned into the
// write lock where it lies.
int LockForChange(Call& c, uint32_t rec) {
  Pair& p = *c.p;
  if (p.lock == ISEXCLLOCK) return 0;
  if (EnsureDat(p) < 0) return -1;
  int r = LockAs(p.datfd, p.writable, kRecLockBase + off_t(rec), 1, 0);
  if (r == EAGAIN) return Fail(107);
  if (r) return Fail(r);
  c.changed = rec;
  return 0;
}

}  // namespace

static int Write(int fd, char* record) {
  if (PoolFatalStarted()) return -1;
  Call c;
  if (Begin(fd, true, 2, c) < 0) return -1;
  Pair& p = *c.p;
  if (!record) return Reject(c, 102);
  std::vector<uint8_t> slot(size_t(p.reclen) + 1);
  uint32_t rec = 0;
  for (int guard = 0;; ++guard) {
    if (guard > 100000) return Reject(c, 105);
    if (HandOut(p, kRecList, &rec) < 0) return End(c, -1);
    if (ReadSlot(p, rec, slot.data()) < 0) return End(c, -1);
    if (!SlotInUse(slot, p.reclen)) break;
  }
  // Every index takes the entry before the slot is written; when one
  // refuses, the whole call is undone (numbers handed out included).
  for (const Key& k : p.keys) {
    Ent e;
    BuildKey(k, reinterpret_cast<const uint8_t*>(record), e.key);
    e.ptr = rec;
    if (Insert(p, k, e) < 0) return End(c, -1);
  }
  std::memcpy(slot.data(), record, size_t(p.reclen));
  slot[size_t(p.reclen)] = 0x0A;
  if (WriteSlot(p, rec, slot.data()) < 0) return End(c, -1);
  return End(c, 0);
}

static int Rewrite(int fd, char* record) {
  if (PoolFatalStarted()) return -1;
  Call c;
  if (Begin(fd, true, 2, c) < 0) return -1;
  Desc& d = *c.d;
  Pair& p = *c.p;
  if (!record) return Reject(c, 102);
  if (d.pos != Pos::On || !d.readflag) return Reject(c, 112);
  uint32_t rec = d.curEnt.ptr;
  std::vector<uint8_t> slot(size_t(p.reclen) + 1);
  if (ReadSlot(p, rec, slot.data()) < 0) return End(c, -1);
  if (!SlotInUse(slot, p.reclen)) return Reject(c, 112);
  {
    // The record number may have gone to another record since it was read.
    const Key& ck = p.keys[size_t(d.cur)];
    uint8_t stored[MAXKEYSIZE];
    BuildKey(ck, slot.data(), stored);
    if (std::memcmp(stored, d.curEnt.key, size_t(ck.keylen)) != 0) return Reject(c, 112);
  }
  if (LockForChange(c, rec) < 0) return End(c, -1);
  const uint8_t* nrec = reinterpret_cast<const uint8_t*>(record);
  Ent newCur;
  bool curChanged = false;
  int rc = 0;
  // Indexes without duplicates first: a refused key then changes nothing.
  for (int pass = 0; pass < 2 && rc == 0; ++pass) {
    for (size_t i = 0; i < p.keys.size() && rc == 0; ++i) {
      const Key& k = p.keys[i];
      if (k.dups() != (pass == 1)) continue;
      uint8_t oldKey[MAXKEYSIZE], newKey[MAXKEYSIZE];
      BuildKey(k, slot.data(), oldKey);
      BuildKey(k, nrec, newKey);
      if (std::memcmp(oldKey, newKey, size_t(k.keylen)) == 0) continue;
      Ent e;
      std::memcpy(e.key, newKey, size_t(k.keylen));
      e.ptr = rec;
      rc = Insert(p, k, e);
      if (rc == 0) rc = Remove(p, k, oldKey, rec);
      if (rc == 0 && int(i) == d.cur) {
        newCur = e;
        curChanged = true;
      }
    }
  }
  if (rc == 0) {
    std::memcpy(slot.data(), record, size_t(p.reclen));
    slot[size_t(p.reclen)] = 0x0A;
    rc = WriteSlot(p, rec, slot.data());
  }
  rc = End(c, rc);
  if (rc == 0 && curChanged) d.curEnt = newCur;  // found again before the next move
  return rc;
}

static int Delete(int fd, char* record) {
  if (PoolFatalStarted()) return -1;
  Call c;
  if (Begin(fd, true, 2, c) < 0) return -1;
  Pair& p = *c.p;
  if (!record) return Reject(c, 102);
  const Key& k0 = p.keys[0];
  if (k0.dups()) return Reject(c, 109);
  Ent sk;
  BuildKey(k0, reinterpret_cast<const uint8_t*>(record), sk.key);
  Path path;
  bool after = false;
  Ent e;
  if (Search(p, k0, sk, Mode::Exact, k0.keylen, path, after, &e) < 0) return End(c, -1);
  if (after || CompareKeys(k0, sk.key, e.key, k0.keylen) != 0) return Reject(c, 111);
  uint32_t rec = e.ptr;
  std::vector<uint8_t> slot(size_t(p.reclen) + 1);
  if (ReadSlot(p, rec, slot.data()) < 0) return End(c, -1);
  if (!SlotInUse(slot, p.reclen)) return Reject(c, 111);
  if (LockForChange(c, rec) < 0) return End(c, -1);
  int rc = 0;
  for (size_t i = 0; i < p.keys.size() && rc == 0; ++i) {
    uint8_t key[MAXKEYSIZE];
    BuildKey(p.keys[i], slot.data(), key);
    rc = Remove(p, p.keys[i], key, rec);
  }
  if (rc == 0) {
    std::fill(slot.begin(), slot.end(), 0);
    rc = WriteSlot(p, rec, slot.data());
  }
  if (rc == 0) rc = GiveBack(p, kRecList, rec);
  return End(c, rc);
}

// Removes what exists of a pair; the log last, so that a pair cut short in
// the middle of its removal never has its log replayed into a stranger.
static int Erase(const char* name) {
  if (!NameOk(name)) return Fail(114);
  std::string base = name;
  int found = 0;
  for (const char* ext : {".idx", ".dat", ".log"}) {
    if (Io().Unlink((base + ext).c_str()) == 0) {
      ++found;
    } else if (errno != ENOENT) {
      return Fail(errno);
    }
  }
  if (found == 0) return Fail(ENOENT);
  int e = SyncDirOf(base);
  if (e) return Fail(e);
  iserrno = 0;
  return 0;
}

// The data file goes first: until the index file has its new name too, the
// new name has no pair (isopen fails with ENOENT and a creator may replace
// the empty data file), and the old name keeps an index file without data,
// which the next creation erases.
static int Rename(const char* oldname, const char* newname) {
  if (!NameOk(oldname) || !NameOk(newname)) return Fail(114);
  std::string from = oldname, to = newname;
  struct stat st {};
  if (Io().Stat((from + ".log").c_str(), &st) == 0) return Fail(EBUSY);  // not closed cleanly
  // Never over another pair: an index file, or a data file that holds anything.
  if (Io().Stat((to + ".idx").c_str(), &st) == 0) return Fail(EEXIST);
  if (Io().Stat((to + ".dat").c_str(), &st) == 0 && st.st_size > 0) return Fail(EEXIST);
  if (Io().Rename((from + ".dat").c_str(), (to + ".dat").c_str()) != 0) return Fail(errno);
  if (Io().Rename((from + ".idx").c_str(), (to + ".idx").c_str()) != 0) {
    int e = errno;
    (void)!Io().Rename((to + ".dat").c_str(), (from + ".dat").c_str());
    return Fail(e);
  }
  int e = SyncDirOf(from);
  if (e == 0) e = SyncDirOf(to);
  if (e) return Fail(e);
  iserrno = 0;
  return 0;
}

// Copies one file of the pair whole into a new file, made durable.
static int CopyFile(int from, const std::string& to) {
  struct stat st {};
  if (Io().Fstat(from, &st) != 0) return errno;
  int out = Io().Open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) return errno;
  std::vector<uint8_t> buf(64 * 1024);
  int e = 0;
  for (off_t at = 0; at < st.st_size && e == 0;) {
    size_t n = size_t(std::min<off_t>(off_t(buf.size()), st.st_size - at));
    ssize_t got = PRead(from, buf.data(), n, at);
    if (got < 0) e = errno;
    else if (size_t(got) < n) e = 105;  // the file shrank under the call lock
    else e = PWrite(out, buf.data(), n, at);
    at += off_t(n);
  }
  if (e == 0 && Io().Fsync(out) != 0) e = errno;
  Io().Close(out);
  if (e) (void)Io().Unlink(to.c_str());
  return e;
}

// Under the call lock, as a changing call: no call of any process runs, and
// what a killed writer logged but did not write in place has been written
// first, so the two files are one state between calls.
static int Copy(int fd, const char* newname) {
  // The copy's folder may be anywhere (a backup folder far from the
  // library), so only its own name is held to the rules; it is opened later
  // from its folder, as any pair is.
  const char* last = newname ? std::strrchr(newname, '/') : nullptr;
  if (!newname || !NameOk(last ? last + 1 : newname)) return Fail(114);
  Call c;
  if (Begin(fd, true, 1, c) < 0) return -1;
  Pair& p = *c.p;
  std::string to = newname;
  int e = EnsureDat(p) < 0 ? iserrno : 0;
  if (e == 0) e = FlushDeferred(p);  // the files then hold every call
  if (e == 0) e = CopyFile(p.datfd, to + ".dat");
  if (e == 0 && (e = CopyFile(p.idxfd, to + ".idx")) != 0) (void)Io().Unlink((to + ".dat").c_str());
  if (e == 0) e = SyncDirOf(to);
  SettleRecords(c);
  Unframe(c);
  if (e) return Fail(e);
  iserrno = 0;
  return 0;
}

// Nothing throws out of the layer: running out of memory in the middle of a
// call undoes the call's changes and gives 116.
namespace {

template <typename F>
int Guard(F body) {
  try {
    return body();
  } catch (...) {
    if (active) {
      Call* c = active;
      Rollback(*c->p);
      PoolDropAll(PairIndex(*c->p));
      c->p->dictHeld = false;
      DropRecord(*c);
      SettleRecords(*c);
      Unframe(*c);
    }
    return Fail(116);
  }
}

}  // namespace

int isbuild(const char* name, int reclen, keydesc* key, int mode) {
  return Guard([&] { return Build(name, reclen, key, mode); });
}

int isopen(const char* name, int mode) {
  return Guard([&] { return Open(name, mode); });
}

int isclose(int fd) {
  return Guard([&] { return Close(fd); });
}

int isaddindex(int fd, keydesc* key) {
  return Guard([&] { return AddIndexCall(fd, key); });
}

int isindexinfo(int fd, void* buffer, int number) {
  return Guard([&] { return IndexInfo(fd, buffer, number); });
}

int isstart(int fd, keydesc* key, int length, char* record, int mode) {
  return Guard([&] { return Start(fd, key, length, record, mode); });
}

int isread(int fd, char* record, int mode) {
  return Guard([&] { return Read(fd, record, mode); });
}

int iswrite(int fd, char* record) {
  return Guard([&] { return Write(fd, record); });
}

int isrewcurr(int fd, char* record) {
  return Guard([&] { return Rewrite(fd, record); });
}

int isdelete(int fd, char* record) {
  return Guard([&] { return Delete(fd, record); });
}

int iserase(const char* name) {
  return Guard([&] { return Erase(name); });
}

int isrename(const char* oldname, const char* newname) {
  return Guard([&] { return Rename(oldname, newname); });
}

int iscopy(int fd, const char* newname) {
  return Guard([&] { return Copy(fd, newname); });
}
