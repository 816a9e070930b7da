// Internals of the ISAM layer shared by its source files and its tests.
// Nothing outside isam/ includes this header.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "isam/isam.h"

namespace isam_detail {

constexpr int kMaxFds = 64;
constexpr int kMaxPairs = 64;
constexpr int kBlock = 512;        // data-file block and largest node size
constexpr int kDictLen = 54;
constexpr int kMaxDepth = 24;      // deeper trees are taken as damage
constexpr uint16_t kMagic = 0xFE53;

// Dictionary field offsets.
enum DictOff : int {
  kDNodeSizeM1 = 6,
  kDNumKeys = 8,
  kDCompress = 10,
  kDFormat = 11,
  kDRecLen = 13,
  kDKeyDesc = 15,
  kDRecFree = 25,
  kDNodeFree = 29,
  kDLastRec = 33,
  kDLastNode = 37,
  kDCounter = 41,
  kDUniqueId = 45,
};

inline uint16_t Get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void Put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}

// One index as the layer works with it.
struct Part {
  uint16_t start = 0;
  uint16_t len = 0;
  uint8_t type = 0;
};
struct Key {
  int flags = 0;   // ISDUPS plus compression flags
  int nparts = 0;
  Part part[NPARTS];
  int keylen = 0;
  uint32_t root = 0;
  bool dups() const { return flags & ISDUPS; }
  bool lead() const { return flags & LCOMPRESS; }
  bool trail() const { return flags & TCOMPRESS; }
  bool dcomp() const { return flags & DCOMPRESS; }
  bool compressed() const { return flags & COMPRESS; }
  // Every part ascending bytes (the patch file's keys): keys compare as one
  // run of unsigned bytes. Learnt at the first comparison.
  bool plainBytes() const {
    if (plain < 0) {
      plain = 1;
      for (int i = 0; i < nparts; ++i)
        if (part[i].type != CHARTYPE) plain = 0;
    }
    return plain == 1;
  }
  mutable int8_t plain = -1;
};

struct Ent {
  uint8_t key[MAXKEYSIZE] = {};
  uint16_t dup = 0;
  uint32_t ptr = 0;
};

struct BNode {
  uint32_t num = 0;
  int level = 0;
  std::vector<Ent> e;
};

struct Level {
  uint32_t node = 0;
  int idx = 0;
  int cnt = 0;
};
// The levels from the root down to a position, kept inline: a search or a
// step allocates nothing. Trees deeper than kMaxDepth are taken as damage
// before a level is added, so the room below always suffices.
class Path {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void clear() { n_ = 0; }
  void push_back(const Level& l) {
    if (n_ < lv_.size()) lv_[n_++] = l;
  }
  void resize(size_t n) { n_ = n < n_ ? n : n_; }  // only ever shortens
  Level& back() { return lv_[n_ - 1]; }
  const Level& back() const { return lv_[n_ - 1]; }
  Level& operator[](size_t i) { return lv_[i]; }
  const Level& operator[](size_t i) const { return lv_[i]; }

 private:
  std::array<Level, kMaxDepth + 2> lv_{};
  size_t n_ = 0;
};

enum class Pos { None, Before, After, On };

// Files beside the pair that the redo log carries as byte ranges (side
// files, log.cpp and side.cpp): written in place after their call's record,
// exactly as durable as the nodes and blocks of the same call.
constexpr int kSideAnnex = 0;  // NAME.hst: the caller's own bytes, never read by the layer
constexpr int kSideSums = 1;   // NAME.sum: a checksum of every record (sums.cpp)
constexpr int kSides = 2;
// The checksum file's blocks go through the pool and a call's change set
// as a third file beside the index (0) and data (1) files.
constexpr int kSumFile = 2;
const char* SideExt(int side);
// One write to a side file.
struct SideWrite {
  int side = 0;
  int64_t off = 0;
  std::vector<uint8_t> bytes;
};

// One open file pair, shared by every descriptor of this process that has it open.
struct Pair {
  bool used = false;
  int refs = 0;
  pid_t owner = 0;          // the process that opened it; a forked child must not use its locks
  dev_t dev = 0;
  ino_t ino = 0;
  std::string base;
  int idxfd = -1;
  int datfd = -1;
  bool writable = false;
  int lock = 0;            // ISAUTOLOCK, ISMANULOCK or ISEXCLLOCK
  // No kind of file lock works where the pair lies (io.cpp, LockAs): it is
  // read without locks and every change is refused (ENOLCK).
  bool noLocks = false;
  // Second descriptors of the index file that isopen could not give back
  // without dropping this process's classic record locks (see Open).
  std::vector<int> spareIdx;
  int ns = kBlock;         // node size
  int reclen = 0;
  uint8_t dict[kDictLen] = {};
  uint8_t dictStart[kDictLen] = {};
  uint32_t seen = 0;       // change counter last seen
  // The dictionary in memory is the one on disk, read while this process
  // held the pair exclusively: no other process can have changed it since.
  bool dictHeld = false;
  // A reading call runs without its call lock on what this process has
  // cached (call.cpp): it must take the lock before it reads the files.
  bool unlockedRead = false;
  // isholdreads: reading calls keep the shared call lock from one to the
  // next (call.cpp, HeldReadStill). readsHeld: it is held now, since
  // heldAtMs and for heldCalls calls.
  bool holdReads = false;
  bool readsHeld = false;
  // ...and no record was write locked by anyone when it was taken: the
  // run's reads leave their record locks to its end (LetReadsGo).
  bool heldNoWriters = false;
  int64_t heldAtMs = 0;
  int heldCalls = 0;
  // A view of the index file's first page (FileIo::View), through which an
  // unlocked call compares the dictionary without a read; nullptr when none
  // could be had (viewTried) or none was wanted yet.
  const void* dictView = nullptr;
  bool viewTried = false;
  uint64_t fileBytes = 0;  // the two files' lengths when opened, for the read cache's size
  uint64_t call = 0;       // the running (or last) call's number, unique in the process
  uint64_t stamp = 0;      // last use, for closing data files when handles run out
  std::vector<Key> keys;
  // The changes of the running call, written together at its end.
  std::map<std::pair<int, uint32_t>, std::array<uint8_t, kBlock>> ws;
  // ISEXCLLOCK: blocks that earlier calls changed and that are not yet
  // written in place (io.cpp, FlushDeferred). Nothing else can open the
  // pair, so they are written when their room is needed, before a copy or a
  // checkpoint, and at the last close; a durable pair's log holds them
  // until then.
  std::map<std::pair<int, uint32_t>, std::array<uint8_t, kBlock>> deferred;
  // ISEXCLLOCK, or any pair without a log: the files' lengths (index, data,
  // checksums), kept up by this process's writes so that a call need not
  // ask the kernel, and forgotten with the pool's blocks when another
  // process changed the pair (fileSize[0] < 0: not known).
  off_t fileSize[3] = {-1, -1, -1};

  // ISNOLOG without a log: a scratch pair, whose maker syncs it whole. Its
  // dictionary, like its blocks, waits in memory (dictUnwritten) until the
  // deferred blocks are written (FlushDeferred).
  bool scratch = false;
  bool dictUnwritten = false;

  // The redo log beside the pair (log.cpp).
  bool durable = false;     // changes go through the log and are synced
  int logfd = -1;
  uint32_t logSalt = 0;
  uint32_t logSeq = 0;      // sequence number of the last record in the log
  off_t logEnd = 0;         // end of the last valid record
  // Where this process knows every record before is in place (with the
  // last one's number), and what the header was last seen to say: the
  // header is only rewritten now and then, see LogApplied.
  off_t logApplied = 0;
  uint32_t logAppliedSeq = 0;
  off_t logMarked = 0;
  bool needReplay = false;  // a logged change may be missing in place
  off_t logSize = -1;       // the log's length as last known (never more than it is), -1 unknown
  // A view of the log's header (FileIo::View), through which each call
  // looks at it without a read; nullptr when none could be had
  // (logViewTried) or the log was not yet known to hold a whole header.
  const void* logView = nullptr;
  bool logViewTried = false;
  bool logNameUnsure = false;  // the log's name may not be durable yet
  off_t logCutAt = -1;      // a record whose sync failed, still to be cut off the log
  bool syncFailed = false;  // a checkpoint's sync failed: keep the log for the next open
  // A read-only opener's view of a log it cannot apply: the images of its
  // records, read before the files.
  std::map<std::pair<int, uint32_t>, std::array<uint8_t, kBlock>> overlay;
  bool overlayDict = false;
  uint8_t overlayDictBytes[kDictLen] = {};
  off_t overlayEnd = 0;     // the end of the records in the view
  uint32_t overlaySeq = 0;  // and the last one's number
  uint32_t overlayForeign = 0;  // the salt of a log found to be another pair's
  std::vector<uint8_t> logIdent;  // the log header's identity of the pair (log.cpp)

  // Side files (side.cpp): a descriptor each (-1 not open) and the file it
  // was opened on, since the annex is replaced whole now and then by another
  // process; the running call's writes to them; a read-only opener's view of
  // the writes a pending log holds for them.
  int sidefd[kSides] = {-1, -1};
  ino_t sideIno[kSides] = {0, 0};
  // What the checksum file is for the dictionary's change counter sumSeen
  // (sums.cpp): 1 checked, 0 not there yet or left by a layer that did not
  // keep it, -1 damaged; sumKnown false: not looked at yet.
  std::vector<SideWrite> sideWs;
  std::vector<SideWrite> sideOverlay;
  bool sumKnown = false;
  int sumState = 0;
  uint32_t sumSeen = 0;
  // ISEXCLLOCK: every record's checksum in one array, for a scan's quick
  // steps, as of the change counter sumCacheSeen (sumCacheOk false: none).
  std::vector<uint32_t> sumCache;
  uint32_t sumCacheSeen = 0;
  bool sumCacheOk = false;
  // The running call's new checksums (record, checksum), laid into the
  // array once the call has happened.
  std::vector<std::pair<uint32_t, uint32_t>> sumCachePending;
};

struct Desc {
  bool used = false;
  int pair = -1;
  int access = 0;          // ISINPUT, ISOUTPUT, ISINOUT
  int cur = 0;             // current index
  Pos pos = Pos::None;
  bool readflag = false;
  bool lost = false;       // the current entry was gone when it was looked up again
  Ent curEnt;
  Path path;
  uint32_t seen = 0;       // pair's change counter when the position was found
  uint32_t lockedRec = 0;
  // Bytes staged for the annex's end by isannexappend, carried by this
  // descriptor's next changing call; where the last call's were placed.
  std::vector<uint8_t> annexStaged;
  int64_t annexLast = -1;
  bool lockLate = false;   // lockedRec read by a held run: locked when the run lets go
};

// Buffer pool (pool.cpp). File 0 is the index file (block = node number),
// file 1 the data file (block = block number from 0).
int PoolSize();
// The read cache under the pool made large enough for this many bytes of
// files (the open pairs'), within its cap; it never shrinks.
void PoolFitCache(uint64_t bytes);
// Bounds what PoolFitCache may make the cache (isreadcachelimit); the bound in force.
int64_t PoolLimitCache(int64_t bytes);
// Whether the read cache has room for this many bytes of files.
bool PoolCacheHolds(uint64_t bytes);
// A block's bytes as they are in the file, read beside another: kept in the
// read cache if the pool does not hold the block and its place there holds
// nothing that counts (never instead of a block in use).
void PoolOffer(int pair, int file, uint32_t blk, const uint8_t* in, size_t len);
int PoolTake(int pair, int file, uint32_t blk, bool* hit);
void PoolGive(int b);
// The bytes of a block the pool or its read cache holds, for reading only
// and only until the next call into the pool; nullptr when neither has it.
const uint8_t* PoolPeek(int pair, int file, uint32_t blk);
// Moves on whenever what the pool or its cache holds changes: bytes found
// through PoolPeek at one value are still there while it has that value.
extern uint64_t poolEpoch;
// Asks the processor to fetch bytes at..at+len of a block where the read
// cache would hold it, ahead of a PoolPeek for it.
void PoolPrefetch(int pair, int file, uint32_t blk, int at, int len);
uint8_t* PoolData(int b);
void PoolForget(int b);
void PoolDrop(int pair, bool pendingChanges);
void PoolDropAll(int pair);
bool PoolFatalStarted();
[[noreturn]] void Fatal(const char* text);
void PoolFailAllocationForTest();
// Frees the pool so that its next use sizes it from ISAMBUFS again; only
// while no pair is open.
void PoolResetForTest();

}  // namespace isam_detail
