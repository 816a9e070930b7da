// The frame of every call on an open descriptor: the call lock, a fresh
// look at the dictionary, the record locks, and writing the call's changes
// at its end (see Call in calls.h).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <time.h>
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
  if (!d.lockLate) ReleaseRecord(p, &d, d.lockedRec);
  d.lockedRec = 0;
  d.lockLate = false;
}

// Test switches for the negative controls of the tests of several processes.
bool uncheckedUnlockedReads = false;  // a call without its lock trusts the cache unchecked
bool earlyChangeUnlock = false;       // a changed record is let go before the change is on disk

bool heldReadsWithoutTurns = false;   // a run of reads never lets its call lock go

void UncheckedUnlockedReadsForTest(bool on) { uncheckedUnlockedReads = on; }
void HeldReadsWithoutTurnsForTest(bool on) { heldReadsWithoutTurns = on; }
void EarlyChangeUnlockForTest(bool on) { earlyChangeUnlock = on; }

// A run of reading calls (isholdreads) keeps the shared call lock from one
// call to the next: while it is held no writer of any process can run, so
// the dictionary and the log are as the last look found them, and a call
// needs neither the lock nor that look again (two lock calls, a read of the
// dictionary and a look at the log each, most of a durable scan's step).
// Writers wait for it as for any reading call; so that one never waits
// long, the lock is let go and taken again in turn (LockCall lines up
// behind a waiting writer) every kHeldReadMs, or kHeldReadCalls calls. The
// time bounds the wait; the count is only a second bound for calls that
// come fast: at 64 the turns were most of a held scan's system calls (0.09
// a row) and a third of its time; 1024 calls of a scan take under 2 ms.
constexpr int kHeldReadCalls = 1024;
constexpr int64_t kHeldReadMs = 2;
int heldReadCalls = kHeldReadCalls;
void HeldReadCallsForTest(int calls) { heldReadCalls = calls > 0 ? calls : kHeldReadCalls; }

int64_t MonotonicMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Whether any process write locks a record of the pair (asked once as a
// run of reads takes the call lock; false when it cannot be asked).
bool NoRecordWriteLocks(Pair& p) {
  if (p.datfd < 0) return false;
  for (int cmd : {F_OFD_GETLK, F_GETLK}) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kRecLockBase;
    fl.l_len = 0;  // every record
    if (Io().Fcntl(p.datfd, cmd, &fl) == 0) return fl.l_type == F_UNLCK;
    if (errno != EINVAL && errno != ENOLCK && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  }
  return false;
}

// While a run holds the call lock no process can change a record: a writer
// takes its records' locks inside its call, under the call lock. So the
// run's reads need not lock the records they return (a lock and a release
// a row, what was left of a scan's system calls); before the lock goes,
// every descriptor's record is locked as its last read promised, so that
// from then on a change of it is refused as before.
void LetReadsGo(Pair& p) {
  if (!p.readsHeld) return;
  if (p.heldNoWriters && p.datfd >= 0) {
    for (Desc& d : descs) {
      if (!d.used || &pairs[d.pair] != &p || d.lockedRec == 0 || !d.lockLate) continue;
      // Refused only if another program took the record since the run
      // began, outside any call: this descriptor then no longer holds it.
      if (LockAs(p.datfd, false, kRecLockBase + off_t(d.lockedRec), 1, 0) != 0) d.lockedRec = 0;
      d.lockLate = false;
    }
  }
  Unlock(p.idxfd, kCallLockBase + ProcessId(), 1);
  p.readsHeld = false;
  p.heldNoWriters = false;
}

int HoldReads(int fd, bool on) {
  if (fd < 0 || fd >= kMaxFds || !descs[fd].used) return Fail(kIsamNotOpen);
  Pair& p = pairs[descs[fd].pair];
  if (p.owner != Pid()) return Fail(kIsamNotOpen);
  p.holdReads = on;
  if (!on) LetReadsGo(p);
  iserrno = 0;
  return 0;
}

// Whether a reading call may run under the lock held since the last one.
bool HeldReadStill(Pair& p) {
  if (!p.readsHeld) return false;
  if (heldReadsWithoutTurns) return true;
  if (++p.heldCalls <= heldReadCalls && MonotonicMs() - p.heldAtMs < kHeldReadMs) return true;
  LetReadsGo(p);  // the turn of a writer that waits
  return false;
}

// The call lock just taken by a reading call is kept for the calls after
// it: the run (or its next stretch) begins.
void KeepReadsHeld(Pair& p) {
  p.readsHeld = true;
  p.heldAtMs = MonotonicMs();
  p.heldCalls = 0;
  p.heldNoWriters = NoRecordWriteLocks(p);
}

void Unframe(Call& c) {
  active = nullptr;
  Pair& p = *c.p;
  p.unlockedRead = false;
  if (c.locked) {
    if (c.changing) {
      Unlock(p.idxfd, kCallLockBase, 65536);
    } else if (p.holdReads && !p.readsHeld) {
      KeepReadsHeld(p);  // kept for the next reading call
    } else if (!p.readsHeld) {
      Unlock(p.idxfd, kCallLockBase + ProcessId(), 1);
    }
    c.locked = false;
  }
}

void LetGoHeld(Call& c) {
  if (!c.heldLate) ReleaseRecord(*c.p, c.d, c.held);
  c.held = 0;
  c.heldLate = false;
  c.d->lockedRec = 0;
  c.d->lockLate = false;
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

// The dictionary's bytes through the view of the index file's first page
// where the file interface gives one (see StillAsSeen); false when it does
// not, or no longer can.
bool ViewDict(Pair& p, uint8_t* dict) {
  if (!p.viewTried) {
    p.viewTried = true;
    p.dictView = Io().View(p.idxfd, kDictLen);
  }
  return p.dictView && Io().ReadView(p.dictView, dict, kDictLen);
}

// The dictionary as a call under the call lock finds it. The view gives the
// bytes a read would (the lock's system call orders the look after it as it
// ordered the read), without the read: one of a durable lookup's four reads.
// A view that cannot be looked at, or bytes that are no dictionary, are
// read, so a damaged or emptied file answers as it did.
int LookDict(Pair& p, uint8_t* dict) {
  if (!p.overlayDict && ViewDict(p, dict) && DictOk(dict)) return 0;
  return ReadDict(p, dict);
}

// Under the call lock: what a killed writer logged, then the dictionary.
int LookAgain(Call& c) {
  Pair& p = *c.p;
  // What another process logged but did not write in place comes first.
  int e = 0;
  if (p.durable) e = p.writable ? LogCatchUp(p, p.lock == ISEXCLLOCK) : LogOverlay(p);
  if (e) return Abort(c, e);
  if (p.dictHeld || p.dictUnwritten) {
    // An ISEXCLLOCK pair changes only through this process: nothing to read
    // (and a scratch pair's dictionary on disk may be behind this one).
    std::memcpy(p.dictStart, p.dict, kDictLen);
    active = &c;
    return 0;
  }
  uint8_t dict[kDictLen];
  e = LookDict(p, dict) < 0 ? iserrno : 0;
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
  bool still = !changing && HeldReadStill(p);
  // A changing call takes the whole range, which would replace the held
  // byte's lock: it is let go first, and taken again by the next read.
  if (changing) LetReadsGo(p);
  // As the run's end (if it ended) left the record: locked now, or gone.
  c.held = d.lockedRec;
  c.heldLate = d.lockLate;
  if (still) {
    // Nothing can have changed since the last call looked.
    std::memcpy(p.dictStart, p.dict, kDictLen);
    c.locked = true;
    active = &c;
    return 0;
  }
  // A run of reads takes the call lock even where a single read need not
  // (a pair without a log): held, it costs a few lock calls a stretch of
  // reads instead of a record lock and its release a read.
  if (!changing && !p.holdReads && UnlockedReadsAllowed(p)) {
    c.unlocked = true;
    c.saved = d;
    p.unlockedRead = true;
    active = &c;
    return 0;
  }
  if (p.lock != ISEXCLLOCK && TakeCallLock(c) < 0) return -1;
  if (LookAgain(c) < 0) return -1;
  // The stretch of a run begins with this call, so its read too leaves its
  // record lock to the stretch's end.
  if (!changing && c.locked && p.holdReads && !p.readsHeld) KeepReadsHeld(p);
  return 0;
}

// Whether the dictionary on disk is the one this process has: looked at
// through a view of the index file's first page where the file interface
// gives one (the same bytes a read would give, without the read's system
// call, a third of an unlocked read's), else read. A view that can no
// longer be read counts as a change: the call starts again and reads.
bool StillAsSeen(Pair& p) {
  if (uncheckedUnlockedReads) return true;
  uint8_t dict[kDictLen];
  if (ViewDict(p, dict)) return std::memcmp(dict, p.dict, kDictLen) == 0;
  if (p.dictView) return false;  // a view no longer to be looked at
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
  c.d->lockLate = c.heldLate;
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
  if (rec == c.held) {  // locked already, or left to the run's end
    c.took = rec;
    c.tookNew = false;
    c.tookLate = c.heldLate;
    return 0;
  }
  // A call of a held run: locked when the run lets its call lock go.
  if (c.locked && !c.changing && p.readsHeld && p.heldNoWriters && !p.noLocks) {
    c.took = rec;
    c.tookNew = false;
    c.tookLate = true;
    return 0;
  }
  bool had = HeldByOther(p, c.d, rec) || p.noLocks;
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
  c.tookLate = false;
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
  if (c.held && c.held != c.took && !c.heldLate) ReleaseRecord(p, &d, c.held);
  c.held = 0;
  d.lockedRec = c.took;
  d.lockLate = c.took != 0 && c.tookLate;
}

int End(Call& c, int rc) {
  Pair& p = *c.p;
  if (c.again || (c.unlocked && !c.checked && !StillAsSeen(p))) return RunAgain(c);
  if (c.lockErr) {
    // The call lock could not be had: as a call that could not begin.
    DropRecord(c);
    *c.d = c.saved;
    c.d->lockedRec = 0;
    c.d->lockLate = false;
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
