// The frame of every call on an open descriptor: the call lock, a fresh
// look at the dictionary, the record locks, and writing the call's changes
// at its end (see Call in calls.h).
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
#include "isam/sums.h"

namespace isam_detail {

uint64_t callCount = 0;
Call* active = nullptr;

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

void UncheckedUnlockedReadsForTest(bool on) { uncheckedUnlockedReads = on; }
void EarlyChangeUnlockForTest(bool on) { earlyChangeUnlock = on; }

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
  int r = LockCall(p.idxfd, write, start, len, 0);
  if (r == EAGAIN) {
    LetGoHeld(c);
    r = LockCall(p.idxfd, write, start, len, LockWaitMs());
  }
  if (r) {
    LetGoHeld(c);
    return Fail(r == EAGAIN ? kIsamLocked : r);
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
    e = kIsamCorrupted;  // another process made it a different pair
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
  if (fd < 0 || fd >= kMaxFds || !descs[fd].used) return Fail(kIsamNotOpen);
  Desc& d = descs[fd];
  Pair& p = pairs[d.pair];
  // Descriptors inherited through fork share the parent's open files and so
  // its locks: in the child they count as not open (isclose still frees them).
  if (p.owner != Pid()) return Fail(kIsamNotOpen);
  c.d = &d;
  c.p = &p;
  c.changing = changing;
  // needAccess: 1 reading, 2 writing.
  if ((needAccess == 1 && d.access == ISOUTPUT) || (needAccess == 2 && d.access == ISINPUT))
    return Fail(kIsamNotOpen);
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

int LockReadingCall(Pair& p) {
  Call& c = *active;
  p.unlockedRead = false;
  c.unlocked = false;
  if (TakeCallLock(c) < 0) {
    c.lockErr = iserrno;
    return -1;
  }
  if (!StillAsSeen(p)) {
    c.again = true;
    return Fail(kIsamCorrupted);  // not seen by the caller: the call starts again
  }
  return 0;
}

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
      return Reject(c, r == EAGAIN ? kIsamLocked : r);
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

// The slot reached through an entry does not hold the record it names
// (SlotCarries). A call without its call lock starts again under it, as for
// a changed dictionary (unless the test switch trusts its cache); under the
// lock it is damage.
int NotCarried(Call& c) {
  if (c.unlocked && !uncheckedUnlockedReads) return RunAgain(c);
  c.d->readflag = false;
  return Reject(c, kIsamCorrupted);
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
    int64_t placed = -1;
    int w = CarryAnnex(p, *c.d, &placed);
    bool sums = !p.ws.empty();
    if (!w && sums) w = SumsBeforeCommit(p);
    if (!w) w = Commit(p);
    if (w) {
      rc = -1;
      e = w;
      PoolDropAll(PairIndex(p));
      p.dictHeld = false;  // the disk may hold part of the call: read it again
    } else {
      c.d->annexLast = placed;
      if (sums) SumsCommitted(p);
      NoteCommitted(p, before);
      if (p.durable && p.logEnd >= logCheckpointAt) (void)LogCheckpoint(p);  // a failure keeps the log, which stays valid
    }
  }
  if (rc != 0) Rollback(p);
  if (c.changing) c.d->annexStaged.clear();  // carried, or dropped with the call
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

// While a process changes a record, no other process may hold it read; it
// stays write locked until the change is on disk (End). A record this
// descriptor holds read locked from its last read is turned into the
// write lock where it lies.
int LockForChange(Call& c, uint32_t rec) {
  Pair& p = *c.p;
  if (p.lock == ISEXCLLOCK) return 0;
  if (EnsureDat(p) < 0) return -1;
  int r = LockAs(p.datfd, p.writable, kRecLockBase + off_t(rec), 1, 0);
  if (r == EAGAIN) return Fail(kIsamLocked);
  if (r) return Fail(r);
  c.changed = rec;
  return 0;
}

}  // namespace isam_detail
