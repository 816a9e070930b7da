// The calls of the layer (isam.h) between their entry points and the files:
// opening and the dictionary (open.cpp), the frame of a call and its locks
// (call.cpp), positioning and reading (read.cpp), the changing calls
// (write.cpp), and the calls on whole pairs (isam.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "isam/isam.h"
#include "isam/isam_internal.h"
#include "isam/isam_io.h"

namespace isam_detail {

struct Call;

constexpr int kMaxRecLen = 32511;

// ---- opening, keys and the dictionary (open.cpp) ----

bool ParseMode(int mode, int* access, int* lock);
bool NameOk(const char* name);
bool KeyFromDesc(const keydesc* kd, int reclen, int allowed, Key& k);
bool SameParts(const Key& a, const Key& b);
void FillKeydesc(const Key& k, keydesc* kd);
int LoadKeys(Pair& p);
bool DictOk(const uint8_t* d);
int ReadDict(Pair& p, uint8_t* d);
void ClosePair(Pair& p);
int FreeDesc();
int FreePair();
Pair& NewPair(int pi, const std::string& base, int ifd, const struct stat& st, bool writable, int lock);
int NewDesc(int fd, int pi, int access, Pos pos);
int AddIndex(Pair& p, Key k, bool fill);
int FindIndex(Pair& p, const keydesc* kd);
int TakeOpenLock(Pair& p, int lock);
void ShareAgain(Pair& p);
int ValidatePair(Pair& p);
int PairOf(const struct stat& st);
int ShareOpenPair(int fd, const struct stat& st, int access, int lock);
int Build(const char* name, int reclen, keydesc* key, int mode);
int Open(const char* name, int mode);
int Close(int fd);
int AddIndexCall(int fd, keydesc* key);
int IndexInfoIn(Call& c, void* buffer, int number);
int IndexInfo(int fd, void* buffer, int number);
int Release(int fd);
void ResetPair(Pair& p);
bool TryAlone(Pair& p);

// ---- the frame of a call (call.cpp) ----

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
  bool heldLate = false;  // ...not locked yet: a held run's (Desc::lockLate)
  bool tookLate = false;  // the record taken is left to the held run's end
  uint32_t took = 0;      // the record it holds read locked at the end
  bool tookNew = false;   // ...locked by this call, not held before
  uint32_t changed = 0;   // the record write locked for the call's change
  Desc saved;             // the descriptor as an unlocked call found it
};

constexpr int kAgain = -2;  // Reading: the body is run again

extern uint64_t callCount;  // numbers the calls (Pair::call)

extern Call* active;  // the call in progress, for the guard (isam.cpp)

bool HeldByOther(const Pair& p, const Desc* self, uint32_t rec);
void ReleaseRecord(Pair& p, const Desc* self, uint32_t rec);
void ReleaseRecordLock(Desc& d, Pair& p);
// The shared call lock a run of reads kept (isholdreads), let go.
void LetReadsGo(Pair& p);
int HoldReads(int fd, bool on);
// Whether a reading call may run under the call lock a run of reads kept
// (counts the call towards the run's turn, and lets the lock go when the
// turn has come).
bool HeldReadStill(Pair& p);
void Unframe(Call& c);
void LetGoHeld(Call& c);
int TakeCallLock(Call& c);
int Abort(Call& c, int e);
int LookAgain(Call& c);
bool UnlockedReadsAllowed(const Pair& p);
int Begin(int fd, bool changing, int needAccess, Call& c);
bool StillAsSeen(Pair& p);
int RunAgain(Call& c);
int TakeRecord(Call& c, uint32_t rec);
void DropRecord(Call& c);
int HoldRecord(Call& c, uint32_t rec);
int NotCarried(Call& c);
void SettleRecords(Call& c);
int End(Call& c, int rc);
int Reject(Call& c, int e);
int LockForChange(Call& c, uint32_t rec);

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

// ---- positioning and reading (read.cpp) ----

// Whether a slot (reclen + 1 bytes at slot, or a[0..n) followed by b) holds
// the record an entry with these key bytes names: in use, with the same
// bytes at the key's parts. A record reached through an index that does not
// is damage (105).
bool SlotCarries(const Key& k, const uint8_t* key, const uint8_t* a, size_t n, const uint8_t* b, int reclen);
bool SlotCarries(const Key& k, const uint8_t* key, const uint8_t* slot, int reclen);
void SetPosition(Desc& d, Pair& p, Pos pos, const Path& path, const Ent* e);
void Unposition(Desc& d);
int Refind(Desc& d, Pair& p);
int Move(Desc& d, Pair& p, int dir);
int PositionByKey(Desc& d, Pair& p, const char* record, int cmplen, int mode);
int StartIn(Call& c, keydesc* key, int length, char* record, int mode);
int Start(int fd, keydesc* key, int length, char* record, int mode);
int ReadIn(Call& c, char* record, int mode);
int Read(int fd, char* record, int mode);

// ---- changing calls (write.cpp) ----

bool SlotInUse(const std::vector<uint8_t>& slot, int reclen);
int Write(int fd, char* record);
int Rewrite(int fd, char* record);
int Delete(int fd, char* record);

// ---- whole pairs (isam.cpp) ----

int Erase(const char* name);
int Rename(const char* oldname, const char* newname);
int Copy(int fd, const char* newname);

}  // namespace isam_detail
