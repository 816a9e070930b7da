// Positioning and reading: isstart, isread and the quick step of an
// ISEXCLLOCK scan or a held run of reads.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "isam/calls.h"
#include "isam/sums.h"
#include "isam/file_io.h"
#include "isam/log.h"

namespace isam_detail {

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

// Whether a slot holds the record an index entry names: in use, and with
// the entry's key bytes at the key's parts (entries hold the record's bytes
// as they are, descending parts and trailing blanks of a compressed entry
// included; a duplicate's number is beside the key, not in the record). The
// slot lies in a[0..n) and on in b. Anything else is damage: a flipped
// byte, a record moved or cleared under its entries, a swapped file.
bool SlotCarries(const Key& k, const uint8_t* key, const uint8_t* a, size_t n, const uint8_t* b, int reclen) {
  size_t flag = size_t(reclen);
  if ((flag < n ? a[flag] : b[flag - n]) != 0x0A) return false;
  size_t off = 0;
  for (int i = 0; i < k.nparts; ++i) {
    size_t at = k.part[i].start, len = k.part[i].len;
    if (at + len <= n) {
      if (std::memcmp(a + at, key + off, len) != 0) return false;
    } else if (at >= n) {
      if (std::memcmp(b + (at - n), key + off, len) != 0) return false;
    } else if (std::memcmp(a + at, key + off, n - at) != 0 || std::memcmp(b, key + off + (n - at), len - (n - at)) != 0) {
      return false;
    }
    off += len;
  }
  return true;
}

bool SlotCarries(const Key& k, const uint8_t* key, const uint8_t* slot, int reclen) {
  return SlotCarries(k, key, slot, size_t(reclen) + 1, nullptr, reclen);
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
  if (after || (mode == ISEQUAL && CompareKeys(k, sk.key, e.key, cmplen) != 0))
    return Fail(kIsamNoRecord);
  SetPosition(d, p, Pos::On, path, &e);
  return 0;
}

int StartIn(Call& c, keydesc* key, int length, char* record, int mode) {
  Desc& d = *c.d;
  Pair& p = *c.p;
  Unposition(d);
  if (!key || (mode != ISFIRST && mode != ISLAST && mode != ISEQUAL && mode != ISGREAT && mode != ISGTEQ))
    return Reject(c, kIsamBadArgument);
  int idx = FindIndex(p, key);
  if (idx < 0) return Reject(c, kIsamBadKey);
  d.cur = idx;
  const Key& k = p.keys[size_t(idx)];
  if (length < 0 || length > k.keylen) return Reject(c, kIsamBadArgument);
  int cmplen = length == 0 ? k.keylen : length;
  Path none;
  if (mode == ISFIRST) {
    SetPosition(d, p, Pos::Before, none, nullptr);
  } else if (mode == ISLAST) {
    SetPosition(d, p, Pos::After, none, nullptr);
  } else {
    if (!record) return Reject(c, kIsamBadArgument);
    if (PositionByKey(d, p, record, cmplen, mode) < 0) return End(c, -1);
  }
  return End(c, 0);
}

int Start(int fd, keydesc* key, int length, char* record, int mode) {
  return Reading(fd, 1, [&](Call& c) { return StartIn(c, key, length, record, mode); });
}

int ReadIn(Call& c, char* record, int mode) {
  Desc& d = *c.d;
  Pair& p = *c.p;
  if (!record || mode < ISFIRST || mode > ISGTEQ) return Reject(c, kIsamBadArgument);
  const Key& k = p.keys[size_t(d.cur)];
  switch (mode) {
    case ISFIRST:
      d.pos = Pos::Before;
      d.readflag = false;
      if (Move(d, p, 1) < 0) break;
      goto scan;
    case ISLAST:
      d.pos = Pos::After;
      d.readflag = false;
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
      if (d.pos == Pos::None) return Reject(c, kIsamNoCurrent);
      if (Refind(d, p) < 0) return End(c, -1);
      if (mode == ISCURR) {
        if (d.lost || d.pos != Pos::On) return Reject(c, kIsamNoCurrent);
      } else if (mode == ISNEXT) {
        if (d.readflag || d.pos == Pos::Before) {
          if (Move(d, p, 1) < 0) break;
        }
      } else {
        if (Move(d, p, -1) < 0) break;
      }
      goto scan;
  }
  return End(c, -1);

scan: {
  // The slot's bytes are read where they lie; one buffer serves a slot that
  // spans two blocks (the layer runs in one thread).
  static std::vector<uint8_t> spare;
  if (spare.size() < size_t(p.reclen) + 1) spare.resize(size_t(p.reclen) + 1);
  if (d.pos != Pos::On) {
    d.readflag = false;
    return Reject(c, kIsamEndOfFile);
  }
  const uint8_t* slot = SlotBytes(p, d.curEnt.ptr, spare.data());
  if (!slot) {
    d.readflag = false;
    return End(c, -1);
  }
  // A call without its lock looks again under it first (NotCarried); so
  // does one whose record does not match its checksum (a writer between
  // its writes in place).
  if (!SlotCarries(k, d.curEnt.key, slot, p.reclen)) return NotCarried(c);
  // The checksum's look at its block may take the pool buffer the slot's
  // bytes lie in: they are copied out first.
  if (slot != spare.data()) {
    std::memcpy(spare.data(), slot, size_t(p.reclen) + 1);
    slot = spare.data();
  }
  if (!SumOk(p, d.curEnt.ptr, slot, size_t(p.reclen) + 1, nullptr)) {
    if (iserrno != kIsamCorrupted) {
      d.readflag = false;
      return End(c, -1);
    }
    return NotCarried(c);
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

bool quickSteps = true;  // test switch: off, every step takes the whole call
uint64_t quickStepsTaken = 0;

// ISNEXT and ISPREV on an ISEXCLLOCK pair, one entry on in the leaf the
// last walk checked: most calls of a scan. Nothing else changes such a
// pair and its dictionary is held, so while the change counter is the one
// the position was found at, the leaf is the node the last walk checked at
// the pool's present epoch and the record's slot, in use and with the
// entry's key, lies where the pool or its cache holds it, the whole call
// would take no lock, read nothing, look nothing up again and undo
// nothing: it would step in the leaf's bytes and copy the slot. That is
// done here, leaving the descriptor, the pair and iserrno as the whole call
// would. Anything else (the leaf's end, a record not in use or not the
// entry's (the whole call says it is damaged), another lock mode, a log to catch
// up with, a change since the position was found) returns false with
// nothing changed, and the whole call runs. The frame it saves was most of
// a step's instructions.
//
// The same holds for an ISAUTOLOCK pair while a run of reads keeps its call
// lock (isholdreads) with no record write locked by anyone as it was taken:
// no writer of any process runs, the dictionary and the log are as the
// run's last look found them, and the whole call would leave the record's
// lock to the run's end (Desc::lockLate) as this step does. The step counts
// towards the run's turn as the call would; when the turn has come the lock
// is let go and the whole call runs.
bool QuickStep(int fd, char* record, int mode) {
  if (!quickSteps || fd < 0 || fd >= kMaxFds || !record) return false;
  Desc& d = descs[fd];
  if (!d.used || d.access == ISOUTPUT || d.pos != Pos::On) return false;
  if (mode == ISNEXT ? !d.readflag : mode != ISPREV) return false;
  Pair& p = pairs[d.pair];
  if (p.owner != Pid() || PoolFatalStarted()) return false;
  bool held = p.lock == ISAUTOLOCK && p.readsHeld && p.heldNoWriters && !p.noLocks && p.datfd >= 0;
  if (held ? d.lockedRec != 0 && !d.lockLate : p.lock != ISEXCLLOCK || !p.dictHeld || d.lockedRec != 0) return false;
  if (p.durable && (!p.writable || p.logCutAt >= 0 || p.needReplay)) return false;
  if (d.seen != Get32(p.dict + kDCounter)) return false;
  const Key& k = p.keys[size_t(d.cur)];
  LeafStep st;
  if (!PeekInLeaf(p, k, d.path, mode == ISNEXT ? 1 : -1, &st)) return false;
  HeldBytes slot;
  size_t len = size_t(p.reclen);
  if (!HeldSlot(p, st.ptr, &slot)) return false;
  // A slot not in use or without the entry's key: the whole call says so.
  if (!SlotCarries(k, st.entry, slot.part[0], slot.n, slot.part[1], p.reclen)) return false;
  if (SumPeek(p, st.ptr, slot.part[0], slot.n, slot.part[1]) != 1) return false;
  if (held && !HeldReadStill(p)) return false;  // the turn of a writer that waits
  Touch(p);
  p.call = ++callCount;
  if (held) {  // (the dictionary the run looked at is the call's start as it stands)
    d.lockedRec = st.ptr;
    d.lockLate = true;
  }
  d.path.back().idx = st.idx;
  RawEntry(k, st.entry, d.curEnt);
  PrefetchSlot(p, st.then);  // most likely the record of the call after next
  PrefetchSum(p, st.then);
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

void QuickStepsForTest(bool on) { quickSteps = on; }
uint64_t QuickStepsTakenForTest() { return quickStepsTaken; }

int Read(int fd, char* record, int mode) {
  if ((mode == ISNEXT || mode == ISPREV) && QuickStep(fd, record, mode)) return 0;
  return Reading(fd, 1, [&](Call& c) { return ReadIn(c, record, mode); });
}

}  // namespace isam_detail
