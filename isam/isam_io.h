// File access, free lists and index trees of the layer (io.cpp, tree.cpp).
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "isam/isam_internal.h"

namespace isam_detail {

extern Pair pairs[kMaxPairs];
extern Desc descs[kMaxFds];

constexpr int kNodeList = 0;
constexpr int kRecList = 1;
constexpr off_t kCallLockBase = 0x3FF00000;
constexpr off_t kCallTurnByte = kCallLockBase - 1;  // held by a process waiting for the call lock
constexpr off_t kOpenLockBase = 0x40000000;
constexpr off_t kRecLockBase = 0x40000000;

int Fail(int e);  // sets iserrno, returns -1
int PairIndex(const Pair& p);
void Touch(Pair& p);
ssize_t PRead(int fd, uint8_t* buf, size_t len, off_t off);
int PWrite(int fd, const uint8_t* buf, size_t len, off_t off);
int OpenFile(const std::string& path, int flags, const Pair* self);
int EnsureDat(Pair& p);
int ReadBlock(Pair& p, int file, uint32_t blk, uint8_t* out);
// A block's bytes where they lie, for reading only and only until the next
// call into the pool; nullptr (iserrno set) when it cannot be read.
const uint8_t* ViewBlock(Pair& p, int file, uint32_t blk);
void WriteBlock(Pair& p, int file, uint32_t blk, const uint8_t* in);
int SyncDirOf(const std::string& base, const Pair* self = nullptr);  // 0 or an errno
int Commit(Pair& p);  // 0 or an errno
// Writes the blocks deferred by earlier calls of an ISEXCLLOCK pair in
// place. 0 or an errno; what could not be written stays deferred.
int FlushDeferred(Pair& p);
// How many blocks may wait (16384 unless set).
void SetMostDeferredForTest(size_t blocks);
// Called by a reading call that runs without its call lock before it reads
// the files (call.cpp): takes the lock, and finds whether the pair is still
// as this process last saw it. -1 with iserrno set when the call cannot go on.
int LockReadingCall(Pair& p);
// Negative controls of the tests of several processes: an unlocked reading
// call trusts the cache without looking at the dictionary; a changing call
// lets its record go before its change is on disk.
void UncheckedUnlockedReadsForTest(bool on);
void EarlyChangeUnlockForTest(bool on);
void HeldReadsWithoutTurnsForTest(bool on);  // a run of reads (isholdreads) never lets its lock go
void HeldReadCallsForTest(int calls);         // ...or lets it go every so many calls (0: as built)
// Off: every ISNEXT and ISPREV runs the whole call, never the quick step of
// an ISEXCLLOCK scan (read.cpp); and how many steps took the quick one.
void QuickStepsForTest(bool on);
uint64_t QuickStepsTakenForTest();
void Rollback(Pair& p);

uint16_t ProcessId();
int Lock(int fd, bool exclusive, off_t start, off_t len, bool wait);
int LockFor(int fd, bool exclusive, off_t start, off_t len, int waitMs);
// As LockFor, for a caller that knows how fd is open: write only on a
// descriptor open for writing.
int LockAs(int fd, bool write, off_t start, off_t len, int waitMs);
// The call lock (all of its range, or a reading call's byte), taken in turn:
// not while another process waits for it with a lock that conflicts, and
// after such a wait of this process's own, before the others.
int LockCall(int fd, bool write, off_t start, off_t len, int waitMs);
// This process's id, without a system call each time.
pid_t Pid();
int OpenLockWaitMs();
int LockWaitMs();  // how long a call waits for the call lock
void Unlock(int fd, off_t start, off_t len);
void SetLockWaitForTest(int ms);  // the longest lock wait, 3000 unless set

int HandOut(Pair& p, int kind, uint32_t* out);
int GiveBack(Pair& p, int kind, uint32_t n);
int CountFreeRecords(Pair& p, uint32_t* count);

int ReadSlot(Pair& p, uint32_t rec, uint8_t* out);  // reclen + 1 bytes
// Record rec's slot (reclen + 1 bytes) where it lies when it lies in one
// block, else read into spare; valid until the next call into the pool.
// nullptr (iserrno set) when it cannot be read.
const uint8_t* SlotBytes(Pair& p, uint32_t rec, uint8_t* spare);
// Asks the processor to fetch record rec's slot from the read cache ahead
// of its read (a scan's next record); does nothing else.
void PrefetchSlot(const Pair& p, uint32_t rec);
// Record rec's slot (reclen + 1 bytes) where the pool or its cache holds it,
// when neither the running call's changes nor a view of a log could stand
// before it: what SlotBytes would give, found without reading, in one piece
// (n == reclen + 1) or in two, the second from the start of the next block.
// Valid as ViewBlock's bytes. false (nothing set) when it is not so held.
struct HeldBytes {
  const uint8_t* part[2];
  size_t n;  // bytes in part[0]
};
bool HeldSlot(Pair& p, uint32_t rec, HeldBytes* out);
int WriteSlot(Pair& p, uint32_t rec, const uint8_t* in);

// Index trees (tree.cpp).
enum class Mode { Exact, Great, Insert };
int CompareKeys(const Key& k, const uint8_t* a, const uint8_t* b, int cmplen);
void BuildKey(const Key& k, const uint8_t* record, uint8_t* key);
bool DecodeNode(const Key& k, int ns, const uint8_t* b, BNode& nd);
bool EncodeNode(const Key& k, int ns, const BNode& nd, uint8_t* b);  // false: does not fit
void EntryEnds(const Key& k, const std::vector<Ent>& e, std::vector<int>& ends);
int ContentBytes(const Key& k, const std::vector<Ent>& e);
int ReadNode(Pair& p, const Key& k, uint32_t n, BNode& nd);
int WriteNode(Pair& p, const Key& k, const BNode& nd);
// Positions on the entry found (after = true when beyond the last entry).
int Search(Pair& p, const Key& k, Ent& sk, Mode mode, int cmplen, Path& path, bool& after, Ent* found);
int StepForward(Pair& p, const Key& k, Path& path, bool& after, Ent* found);
// The path ends in a leaf that has an entry in direction dir: moves to it.
// *then: the pointer of the entry after it in that direction, if the leaf
// has one (else 0).
int StepInLeaf(Pair& p, const Key& k, Path& path, int dir, Ent* found, uint32_t* then);
int StepBack(Pair& p, const Key& k, Path& path, bool& before, Ent* found);
// The entry a step in direction dir would reach, when the leaf at the end of
// path is the node the last walk checked and the pool's epoch still stands
// (its bytes are where they were, and were checked then) and the leaf has
// an entry in that direction: the step needs no look-up. Moves nothing;
// false when only StepInLeaf can tell.
struct LeafStep {
  const uint8_t* entry;  // the entry's bytes, valid as the node's (see ViewBlock)
  int idx;
  uint32_t ptr;
  uint32_t then;  // the record to fetch ahead: two entries on, or one at the leaf's end
};
bool PeekInLeaf(const Pair& p, const Key& k, const Path& path, int dir, LeafStep* out);
// An entry of a node without compression, from its bytes.
void RawEntry(const Key& k, const uint8_t* at, Ent& out);
int First(Pair& p, const Key& k, Path& path, bool& none, Ent* found);
int Last(Pair& p, const Key& k, Path& path, bool& none, Ent* found);
int Insert(Pair& p, const Key& k, Ent& ne);  // ne.dup is set to the number given
int Remove(Pair& p, const Key& k, const uint8_t* key, uint32_t rec);
int EmptyRoot(Pair& p, const Key& k, uint32_t root);
// An entry added to a leaf with room, or taken from one that keeps others,
// is edited in the leaf's bytes (true) or decoded and encoded as every other
// edit is (false: for the tests that hold the two to the same bytes).
extern bool leafEditsInPlace;
// Makes every duplicate number that removals have learnt wrong by adding n,
// so a test can see that a removal never trusts them blindly.
void DupMapsShiftForTest(uint32_t n);
// After a changing call of this process, begun at change counter `before`,
// is on disk: what the removals have learnt of the pair's trees holds at its
// new change counter.
void NoteCommitted(Pair& p, uint32_t before);

}  // namespace isam_detail
