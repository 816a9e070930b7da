// File access of the layer: whole-block reads through the pool, the change
// set of a call, writing it out in a safe order, locks and free lists.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <pthread.h>
#include <unistd.h>

#include "isam/file_io.h"
#include "isam/isam_io.h"
#include "isam/log.h"
#include "isam/side.h"
#include "isam/sums.h"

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
    ssize_t n = Io().PRead(fd, buf + done, len - done, off + off_t(done));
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
    ssize_t n = Io().PWrite(fd, buf + done, len - done, off + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    done += size_t(n);
  }
  return 0;
}

// Closes the data file and log of the least recently used other pair (they
// are opened again when next needed); false when there is none.
static bool FreeHandles(const Pair* self) {
  Pair* victim = nullptr;
  for (Pair& q : pairs) {
    if (q.used && &q != self && (q.datfd >= 0 || q.logfd >= 0) && (!victim || q.stamp < victim->stamp)) victim = &q;
  }
  if (!victim) return false;
  if (victim->datfd >= 0) Io().Close(victim->datfd);
  victim->datfd = -1;
  LogClose(*victim);  // with the view of its header, which would outlive the handle
  return true;
}

// Opens a file; when the process has run out of handles, frees some of
// another pair's and tries once more.
int OpenFile(const std::string& path, int flags, const Pair* self) {
  for (int attempt = 0;; ++attempt) {
    int fd = Io().Open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EMFILE || attempt > 0) return fd;
    if (!FreeHandles(self)) {
      errno = EMFILE;
      return -1;
    }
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

// The descriptor of file 0, 1 or kSumFile (made when create and not
// there). -1 with errno (ENOENT: no checksum file and not create).
static int FileFd(Pair& p, int file, bool create) {
  if (file == 0) return p.idxfd;
  if (file == 1) return EnsureDat(p) < 0 ? (errno = iserrno, -1) : p.datfd;
  int fd = -1;
  if (int e = SideFd(p, kSideSums, create, &fd)) {
    errno = e;
    return -1;
  }
  return fd;
}

// A block missing from the pool and its cache is read with the blocks
// around it (64 KiB, aligned), which go to the cache: a pair that fits in
// the cache is then read from the files in some hundreds of reads, not one
// (with the call lock's three lock calls of an unlocked lookup) for every
// block a lookup or a scan in tone order reaches first. Only while what the
// files hold is what the pair holds: nothing kept back, changed by the
// running call, or still to be applied from the log.
constexpr size_t kReadAround = 64 * 1024;

// Reads the block into out (len bytes) with those around it, or returns
// false when it is not to be read so (the caller reads it alone). *n: the
// bytes of the block read, or -1 with errno when the read failed.
static bool ReadAround(Pair& p, int file, uint32_t blk, int fd, uint8_t* out, ssize_t* n) {
  if (file > 1 || fd < 0 || !p.ws.empty() || !p.deferred.empty() || !p.overlay.empty() || p.overlayDict ||
      p.needReplay)
    return false;
  if (!PoolCacheHolds(p.fileBytes)) return false;  // it would push out what counts
  size_t len = size_t(BlockLen(p, file));
  uint32_t per = uint32_t(kReadAround / len);
  uint32_t first = file == 0 ? (blk - 1) / per * per + 1 : blk / per * per;
  static std::vector<uint8_t> around(kReadAround);
  ssize_t got = PRead(fd, around.data(), per * len, BlockOffset(p, file, first));
  if (got < 0) {
    *n = -1;  // errno as the read left it: the block could not be read
    return true;
  }
  size_t at = size_t(blk - first) * len;
  *n = ssize_t(std::min(len, size_t(got) > at ? size_t(got) - at : 0));
  std::memcpy(out, around.data() + at, size_t(*n));
  uint32_t lastNode = Get32(p.dict + kDLastNode);
  int pi = PairIndex(p);
  for (uint32_t i = 0; (i + 1) * len <= size_t(got); ++i) {
    uint32_t b = first + i;
    if (b == blk || (file == 0 && b > lastNode)) continue;
    PoolOffer(pi, file, b, around.data() + i * len, len);
  }
  return true;
}

// The bytes of a block where they lie: the running call's change, a
// read-only opener's view of the log, the pool or its cache, a block kept
// back, or else read into a pool buffer. Only until the next call into the
// pool; nullptr (with iserrno) when it cannot be read.
const uint8_t* ViewBlock(Pair& p, int file, uint32_t blk) {
  if (file == 0 && blk == 0) return Fail(kIsamCorrupted), nullptr;
  if (!p.ws.empty()) {
    auto it = p.ws.find({file, blk});
    if (it != p.ws.end()) return it->second.data();
  }
  if (file == 0 && blk > Get32(p.dict + kDLastNode)) return Fail(kIsamCorrupted), nullptr;  // a number past the end: damage
  if (!p.overlay.empty()) {
    auto ov = p.overlay.find({file, blk});
    if (ov != p.overlay.end()) return ov->second.data();
  }
  int pi = PairIndex(p);
  if (const uint8_t* held = PoolPeek(pi, file, blk)) return held;
  if (!p.deferred.empty()) {  // not yet in place, and let go by the pool and its cache
    auto it = p.deferred.find({file, blk});
    if (it != p.deferred.end()) return it->second.data();
  }
  // A reading call without its call lock takes it before reading the files.
  if (p.unlockedRead && LockReadingCall(p) < 0) return nullptr;
  if (file == 1 && EnsureDat(p) < 0) return nullptr;
  int fd = FileFd(p, file, false);
  if (fd < 0 && errno != ENOENT) return Fail(errno), nullptr;  // no checksum file yet: zeros
  int len = BlockLen(p, file);
  bool hit = false;
  int b = PoolTake(pi, file, blk, &hit);
  uint8_t* data = PoolData(b);
  if (!hit) {
    ssize_t n = 0;
    if (!ReadAround(p, file, blk, fd, data, &n)) n = fd < 0 ? 0 : PRead(fd, data, size_t(len), BlockOffset(p, file, blk));
    if (n < 0) {
      int e = errno;
      PoolForget(b);
      PoolGive(b);
      return Fail(e), nullptr;
    }
    std::memset(data + n, 0, size_t(len - n));  // beyond the end reads as zeros
  }
  PoolGive(b);
  return data;
}

// Bytes at..at+n of a block (the whole of it from ReadBlock).
static int ReadPart(Pair& p, int file, uint32_t blk, int at, size_t n, uint8_t* out) {
  const uint8_t* b = ViewBlock(p, file, blk);
  if (!b) return -1;
  std::memcpy(out, b + at, n);
  return 0;
}

int ReadBlock(Pair& p, int file, uint32_t blk, uint8_t* out) {
  return ReadPart(p, file, blk, 0, size_t(BlockLen(p, file)), out);
}

void WriteBlock(Pair& p, int file, uint32_t blk, const uint8_t* in) {
  auto& a = p.ws[{file, blk}];
  a.fill(0);
  std::memcpy(a.data(), in, size_t(BlockLen(p, file)));
}

namespace {

// One block to write: where it goes and its bytes.
struct W {
  int file;
  uint32_t blk;
  off_t off;
  int len;
  const uint8_t* data;
};

// Data file first, then by place in the file.
bool WriteOrder(const W& a, const W& b) {
  if (a.file != b.file) return a.file > b.file;
  return a.off < b.off;
}

// A run of adjacent blocks goes to the file with one call, up to this many
// bytes at a time.
constexpr size_t kMostPerWrite = 256 << 10;

// Writes blocks in the order WriteOrder gives them, each run of adjacent
// blocks of one file from one buffer; zeros in place of their bytes when
// asked. 0 or an errno.
int WriteRuns(Pair& p, const std::vector<W>& list, bool zeros) {
  static const uint8_t none[kBlock] = {};
  static std::vector<uint8_t> run;
  for (size_t i = 0; i < list.size();) {
    size_t j = i + 1, total = size_t(list[i].len);
    while (j < list.size() && list[j].file == list[i].file && list[j].off == list[j - 1].off + list[j - 1].len &&
           total + size_t(list[j].len) <= kMostPerWrite)
      total += size_t(list[j++].len);
    int fd = FileFd(p, list[i].file, true);
    if (fd < 0) return errno;
    int e;
    if (j == i + 1) {
      e = PWrite(fd, zeros ? none : list[i].data, total, list[i].off);
    } else {
      run.resize(total);
      size_t at = 0;
      for (size_t k = i; k < j; ++k) {
        if (zeros) std::memset(run.data() + at, 0, size_t(list[k].len));
        else std::memcpy(run.data() + at, list[k].data, size_t(list[k].len));
        at += size_t(list[k].len);
      }
      e = PWrite(fd, run.data(), total, list[i].off);
    }
    if (e) return e;
    i = j;
  }
  return 0;
}

// ISEXCLLOCK: how many blocks may wait to be written in place (8 MiB). A
// call that would go beyond first writes those waiting.
size_t mostDeferred = 16384;

}  // namespace

void SetMostDeferredForTest(size_t blocks) { mostDeferred = blocks; }

int FlushDeferred(Pair& p) {
  if (p.deferred.empty() && !p.dictUnwritten) return 0;
  if (EnsureDat(p) < 0) return iserrno;
  std::vector<W> list;
  list.reserve(p.deferred.size());
  for (auto& [k, a] : p.deferred)
    list.push_back({k.first, k.second, BlockOffset(p, k.first, k.second), BlockLen(p, k.first), a.data()});
  std::sort(list.begin(), list.end(), WriteOrder);
  if (int e = WriteRuns(p, list, false)) return e;  // all stay deferred; writing one again is harmless
  // A scratch pair's dictionary last, as a call writes it: the one of its
  // last call (a call that fills the room flushes before its own is made).
  if (p.dictUnwritten) {
    if (int e = PWrite(p.idxfd, p.dictStart, kDictLen, 0)) return e;
    p.dictUnwritten = false;
  }
  p.deferred.clear();
  ++poolEpoch;  // what a walk remembered of those blocks' bytes is gone
  // Every logged call is in place now (each one wrote its dictionary): the
  // log's applied mark may move up to its end.
  if (p.durable && !p.needReplay && p.logEnd >= kLogHeader) LogApplied(p);
  return 0;
}

namespace {

// What a call's commit writes where.
struct Plan {
  bool dictChanged = false;
  bool defer = false;       // ISEXCLLOCK: blocks in place wait in memory
  bool keepSizes = false;   // the files' lengths kept by the pair, not asked (FileSizes)
  off_t size[3] = {0, 0, 0};   // the files' lengths before the call (index, data, checksums)
  off_t reach[3] = {0, 0, 0};  // how far the blocks that grow them reach
  std::vector<W> grow;      // blocks beyond the end of their file
  std::vector<W> over;      // blocks the files already have
};

// The files' lengths before the call: kept by the pair where they can be,
// else asked. An ISEXCLLOCK pair changes only through this process. A pair
// without a log changes through others too, but each such change moves the
// change counter, and the call that sees it moved forgets the lengths with
// the pool's blocks (LookAgain, PoolDrop); a call of another process that
// grew a file and then failed or was killed without a dictionary leaves
// bytes past what the counters reach, which nothing refers to and a later
// call may take as growth just as well. A durable pair's files are also
// changed by replays of a log, and it asks each call as it always did.
int FileSizes(Pair& p, Plan& plan) {
  if (plan.keepSizes && p.fileSize[0] >= 0 && p.fileSize[1] >= 0 && p.fileSize[2] >= 0) {
    for (int f = 0; f < 3; ++f) plan.size[f] = p.fileSize[f];
    return 0;
  }
  bool sums = false;
  for (auto& [k, a] : p.ws) sums = sums || k.first == kSumFile;
  struct stat si {}, sd {}, ss {};
  if (Io().Fstat(p.idxfd, &si) != 0 || Io().Fstat(p.datfd, &sd) != 0) return errno;
  if (sums) {
    int fd = FileFd(p, kSumFile, true);
    if (fd < 0 || Io().Fstat(fd, &ss) != 0) return errno;
  }
  plan.size[0] = si.st_size;
  plan.size[1] = sd.st_size;
  plan.size[2] = sums ? ss.st_size : -1;
  return 0;
}

// Sorts the call's blocks into those that grow a file and those that
// overwrite, each in file order; 105 when a block lies farther than the
// blocks the call adds can reach.
int SortBlocks(Pair& p, Plan& plan) {
  int added[3] = {0, 0, 0};
  for (auto& [k, a] : p.ws) {
    W w{k.first, k.second, BlockOffset(p, k.first, k.second), BlockLen(p, k.first), a.data()};
    bool beyond = w.off + w.len > plan.size[k.first];
    (beyond ? plan.grow : plan.over).push_back(w);
    if (beyond) {
      added[k.first]++;
      plan.reach[k.first] = std::max(plan.reach[k.first], w.off + w.len);
    }
  }
  for (int f = 0; f < 3; ++f) {
    off_t len = BlockLen(p, f);
    off_t have = std::max<off_t>((plan.size[f] + len - 1) / len * len, f == 0 ? len : 0);  // node 1: the dictionary
    if (added[f] && plan.reach[f] > have + added[f] * len) return kIsamCorrupted;
  }
  std::sort(plan.grow.begin(), plan.grow.end(), WriteOrder);
  std::sort(plan.over.begin(), plan.over.end(), WriteOrder);
  return 0;
}

// Both files back to their lengths before the call.
void CutBack(Pair& p, const Plan& plan) {
  (void)!Io().Ftruncate(p.idxfd, plan.size[0]);
  (void)!Io().Ftruncate(p.datfd, plan.size[1]);
  if (plan.size[2] >= 0 && p.sidefd[kSideSums] >= 0) (void)!Io().Ftruncate(p.sidefd[kSideSums], plan.size[2]);
  p.fileSize[0] = p.fileSize[1] = p.fileSize[2] = -1;  // asked again by the next call
}

// Step 1: the blocks beyond the end of their files. A durable pair grows
// its files with zeros first: the space is claimed before the record makes
// the call happen, and a call cut off before its record leaves only zeros
// past the counters, which read as free. Its real bytes then go in place
// with the others.
int ClaimGrowth(Pair& p, Plan& plan) {
  if (int e = WriteRuns(p, plan.grow, p.durable)) {
    CutBack(p, plan);
    return e;
  }
  if (plan.keepSizes) {
    for (int f = 0; f < 3; ++f) p.fileSize[f] = plan.size[f] < 0 ? -1 : std::max(plan.size[f], plan.reach[f]);
  }
  if (p.durable) plan.over.insert(plan.over.begin(), plan.grow.begin(), plan.grow.end());
  return 0;
}

// Step 2 (durable pairs): the call's record, every block and the
// dictionary, appended to the log and synced once. From here on the call
// has happened.
int LogCall(Pair& p, const Plan& plan) {
  std::vector<LogImage> images;
  images.reserve(p.ws.size() + 1);
  for (auto& [k, a] : p.ws) {
    if (k.first == kSumFile) {
      if (SumsOutsideLog() && k.second != 0) continue;
      // The checksum file is a side file in the log: of its block only the
      // bytes that differ from the block as the calls before left it (which
      // the pool holds, when it does), so that a call's record grows by a
      // few bytes (an entry, the header's counter), not by two blocks.
      int from = 0, to = kBlock;
      if (const uint8_t* old = PoolPeek(PairIndex(p), kSumFile, k.second)) {
        while (from < kBlock && old[from] == a[size_t(from)]) ++from;
        while (to > from && old[to - 1] == a[size_t(to - 1)]) --to;
        if (from == to) continue;
      }
      LogImage im;
      im.file = kFileSide;
      im.side = kSideSums;
      im.off = int64_t(k.second) * kBlock + from;
      im.bytes.assign(a.data() + from, a.data() + to);
      images.push_back(std::move(im));
      continue;
    }
    images.push_back({k.first, k.second, {a.data(), a.data() + BlockLen(p, k.first)}});
  }
  images.push_back({kFileDict, 0, {p.dict, p.dict + kDictLen}});
  for (const SideWrite& w : p.sideWs) {
    if (w.side == kSideAnnex && AnnexOutsideLog()) continue;
    // The length of an image is 16 bits: a longer write takes several.
    for (size_t at = 0; at < w.bytes.size(); at += kMostSideImage) {
      size_t n = std::min<size_t>(kMostSideImage, w.bytes.size() - at);
      LogImage im;
      im.file = kFileSide;
      im.side = w.side;
      im.off = w.off + int64_t(at);
      im.bytes.assign(w.bytes.begin() + long(at), w.bytes.begin() + long(at + n));
      images.push_back(std::move(im));
    }
  }
  int e = LogAppend(p, images);
  if ((e == ENOSPC || e == EDQUOT || e == EFBIG) && LogCheckpoint(p) == 0 && p.logEnd == kLogHeader) {
    // The log itself filled the disk: once the pair is synced its records
    // are not needed, and the emptied log may take this one.
    e = LogAppend(p, images);
  }
  if (e) CutBack(p, plan);
  return e;
}

// Step 3: every block and the dictionary in place, without a sync (an
// ISEXCLLOCK pair writes only the dictionary). 0 or the error of the write
// that failed.
int WriteInPlace(Pair& p, const Plan& plan) {
  int e = plan.defer ? 0 : WriteRuns(p, plan.over, false);
  // Side files are never kept back: nothing of them waits in memory.
  if (!e) e = WriteSides(p, p.sideWs);
  // A scratch pair changes only through this process and is synced whole by
  // its maker: its dictionary is written with its waiting blocks.
  if (!e && plan.dictChanged && plan.defer && p.scratch) p.dictUnwritten = true;
  else if (!e && plan.dictChanged) e = PWrite(p.idxfd, p.dict, kDictLen, 0);
  return e;
}

// After step 3 of a call that has happened: the blocks an ISEXCLLOCK pair
// keeps back, and the pool holding the call's blocks (or, when they did not
// all reach the files, a replay owed before the pair is read again).
void Settle(Pair& p, const Plan& plan, bool inPlace) {
  if (plan.defer) {
    // A durable call has happened even if its dictionary did not reach the
    // file; a call without the log only once it did.
    for (const W& w : plan.over) std::memcpy(p.deferred[{w.file, w.blk}].data(), w.data, kBlock);
  }
  int pi = PairIndex(p);
  if (!inPlace) {
    // The record is synced: the change has happened and the call succeeds.
    // What is missing in place is written from the log before this
    // process's next call (and by any other process's next call) uses the
    // pair; until then nothing here reads the files.
    p.needReplay = true;
    PoolDropAll(pi);
  } else {
    if (p.durable && p.deferred.empty()) LogApplied(p);
    for (auto& [k, a] : p.ws) {
      bool hit = false;
      int b = PoolTake(pi, k.first, k.second, &hit);
      std::memcpy(PoolData(b), a.data(), size_t(BlockLen(p, k.first)));
      PoolGive(b);
    }
  }
  p.ws.clear();
  p.sideWs.clear();
  std::memcpy(p.dictStart, p.dict, kDictLen);
}

}  // namespace

// Puts the dictionary and the change set of the running call on disk.
//
// Blocks that lie beyond the current end of their file (new nodes, new data
// blocks; nothing on disk refers to them yet) are written first, data file
// before index file: a disk that refuses to grow a file fails the call
// before anything else is touched, and both files are cut back to their
// old lengths. A durable pair then appends the call's record to its log and
// syncs it once; from that moment the call has happened, whatever stops
// the process or the machine, and the blocks and the dictionary are written
// in place without a sync (the log holds them until the next checkpoint).
// A pair without a log writes them straight away.
//
// With ISEXCLLOCK no other process can read the files while the pair is
// open, so only the dictionary is written at the end of each call; the
// other blocks wait in p.deferred (see FlushDeferred). The blocks that grow
// a file are still written by their call, so that a full disk fails the
// call that needs the room and a deferred block only ever overwrites bytes
// the file has. A durable pair's applied mark does not move past a record
// until its blocks are in place.
//
// No call writes a block farther than the blocks it adds reach: a damaged
// counter must not make a file grow by gigabytes (105).
int Commit(Pair& p) {
  Plan plan;
  // The lists of blocks keep their room from call to call: growing them
  // anew was four allocations of every insert.
  static thread_local std::vector<W> keptGrow, keptOver;
  struct Keep {
    Plan& plan;
    explicit Keep(Plan& pl) : plan(pl) {
      plan.grow.swap(keptGrow);
      plan.over.swap(keptOver);
      plan.grow.clear();
      plan.over.clear();
    }
    ~Keep() {
      plan.grow.swap(keptGrow);
      plan.over.swap(keptOver);
    }
  } keep(plan);
  plan.dictChanged = std::memcmp(p.dict, p.dictStart, kDictLen) != 0;
  if (p.ws.empty() && !plan.dictChanged && p.sideWs.empty()) return 0;
  if (EnsureDat(p) < 0) return iserrno;
  plan.defer = p.lock == ISEXCLLOCK;
  plan.keepSizes = plan.defer || !p.durable;
  if (plan.defer && !p.deferred.empty() && p.deferred.size() + p.ws.size() > mostDeferred) {
    if (int e = FlushDeferred(p)) return e;  // before anything of this call is written
  }
  if (int e = FileSizes(p, plan)) return e;
  if (int e = SortBlocks(p, plan)) return e;
  if (int e = ClaimGrowth(p, plan)) return e;
  if (p.durable) {
    if (int e = LogCall(p, plan)) return e;
  }
  int placeErr = WriteInPlace(p, plan);
  if (placeErr && !p.durable) return placeErr;
  Settle(p, plan, placeErr == 0);
  return 0;
}

// Forgets the change set of the running call, an index it added included.
void Rollback(Pair& p) {
  p.ws.clear();
  p.sideWs.clear();
  p.sumCachePending.clear();
  std::memcpy(p.dict, p.dictStart, kDictLen);
  size_t keys = Get16(p.dictStart + kDNumKeys);
  if (p.keys.size() > keys) p.keys.resize(keys);
}

// Makes the names in the folder of base durable (creations, renames,
// removals).
int SyncDirOf(const std::string& base, const Pair* self) {
  if (!SyncWanted()) return 0;
  size_t slash = base.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : base.substr(0, slash));
  for (int attempt = 0;; ++attempt) {
    if (Io().SyncDir(dir.c_str()) == 0) return 0;
    if (errno != EMFILE || attempt > 0 || !FreeHandles(self)) return errno;
  }
}

// ---- locks ----

// getpid is a system call of its own, and every call asks whether it runs
// in the process that opened the pair: the number is kept, and forgotten in
// a child at fork.
namespace {
pid_t cachedPid = 0;
void ForgetPid() { cachedPid = 0; }
}  // namespace

pid_t Pid() {
  if (cachedPid == 0) {
    static bool hooked = false;
    if (!hooked) {
      ::pthread_atfork(nullptr, nullptr, ForgetPid);
      hooked = true;
    }
    cachedPid = ::getpid();
  }
  return cachedPid;
}

uint16_t ProcessId() {
  static int id = -1;
  static pid_t owner = 0;
  if (id < 0 || owner != Pid()) {  // a forked child has its own
    owner = Pid();
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    uint32_t h = 0;
    for (int i = 0; i < 8 && host[i]; ++i) {
      unsigned c = static_cast<unsigned char>(host[i]);
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      h = (h * 32 + (h >> 10) + c) & 0x7FFF;
    }
    id = int((h ^ uint32_t(Pid())) & 0xFFFF);
  }
  return uint16_t(id);
}

// Open file description locks: they belong to the open file, so closing
// another descriptor of the same file in this process drops none of them.
// Where the file system refuses them (EINVAL, or no support at all), the
// classic record locks of POSIX take their place. Those belong to the
// process instead: they never conflict within it, and closing any
// descriptor of the file in the process drops them all. The layer is safe
// with both because it opens each file of a pair once per process (isopen
// shares a pair already open and never closes a second descriptor of it)
// and never needs its own locks to keep apart two users inside one process.
// They are asked for only after the first kind was refused, so a file
// system that has both never sees them. Where neither kind works, ENOLCK:
// the caller then refuses to change the pair (nothing could keep two
// writers apart) and only reads it.
// Returns 0, EAGAIN when another holder refuses it, ENOLCK, or an errno.
//
// A lock another process holds is never waited for in the kernel: a
// blocking wait cannot be interrupted by the program's signal traps, and a
// holder that never lets go would hang the program. With wait, the lock is
// tried again after short sleeps for up to lockWaitMs in all, calling the
// application's hook between tries, and then refused like a busy lock.
static void (*waitHook)() = nullptr;
static int lockWaitMs = 3000;

void SetLockWaitForTest(int ms) { lockWaitMs = ms; }
int OpenLockWaitMs() { return lockWaitMs / 3; }
int LockWaitMs() { return lockWaitMs; }

static int64_t NowMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sleeps before the next try, at most leftMs, with the hook run before and
// after every signal; the next pause is twice as long, up to 50 ms.
static void PauseBetweenTries(int* sleepMs, int64_t leftMs) {
  if (waitHook) waitHook();
  struct timespec ts {0, long(std::min<int64_t>(*sleepMs, leftMs)) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    if (waitHook) waitHook();
  }
  *sleepMs = std::min(*sleepMs * 2, 50);
}

int Lock(int fd, bool exclusive, off_t start, off_t len, bool wait) {
  return LockFor(fd, exclusive, start, len, wait ? lockWaitMs : 0);
}

int LockFor(int fd, bool exclusive, off_t start, off_t len, int waitMs) {
  // Only an exclusive request asks how the file is open (a read-only one
  // can hold read locks only); a shared one needs no extra call.
  bool canWrite = false;
  if (exclusive) {
    int flags = Io().Fcntl(fd, F_GETFL, nullptr);
    canWrite = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
  }
  return LockAs(fd, exclusive && canWrite, start, len, waitMs);
}

// Whether a lock request was refused as a kind of lock this file does not
// have (rather than held by someone else).
static bool NoSuchLock(int e) { return e == EINVAL || e == ENOLCK || e == ENOSYS || e == EOPNOTSUPP; }

// One try: the open file description's lock, else the process's. 0, or -1
// with errno (ENOLCK when neither kind works on this file).
static int SetLock(int fd, struct flock* fl) {
  for (int cmd : {F_OFD_SETLK, F_SETLK}) {
    int r;
    do {
      fl->l_pid = 0;
      r = Io().Fcntl(fd, cmd, fl);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return 0;
    if (!NoSuchLock(errno)) return -1;
  }
  errno = ENOLCK;
  return -1;
}

int LockAs(int fd, bool write, off_t start, off_t len, int waitMs) {
  struct flock fl {};
  fl.l_type = short(write ? F_WRLCK : F_RDLCK);
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  int64_t until = -1;
  int sleepMs = 1;
  for (;;) {
    if (SetLock(fd, &fl) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES) return errno;
    if (waitMs <= 0) return EAGAIN;
    int64_t now = NowMs();
    if (until < 0) until = now + waitMs;
    if (now >= until) return EAGAIN;
    PauseBetweenTries(&sleepMs, until - now);
  }
}

// ---- the call lock's turn ----
//
// Trying again now and then is not fair on its own: a process that runs
// changing calls back to back lets the call lock go and takes it again
// within microseconds, and a waiter that looks every few milliseconds
// almost never finds it free (a backup's open waited for the whole of an
// import of 3000 tones, past the 3 s on a busy machine). So a waiter says
// so: while it waits it holds the turn byte below the call-lock range, in
// the mode of the call lock it wants (shared for a reading call's byte), and
// it tries the call lock only while it holds that byte. A process about to
// take the call lock first asks whether another holds the turn byte in a
// mode that conflicts with its own (a question, nothing taken: one system
// call, no sync) and if so waits behind it. The waiter lets the byte go as
// soon as it has the call lock, so the next waiter can line up; a holder
// that never lets go still costs the waiter its full wait, and then 107.
// A process that could not ask (no answer) takes the call lock as before.
static bool WaiterAhead(int fd, bool write) {
  for (int cmd : {F_OFD_GETLK, F_GETLK}) {
    struct flock fl {};
    fl.l_type = short(write ? F_WRLCK : F_RDLCK);
    fl.l_whence = SEEK_SET;
    fl.l_start = kCallTurnByte;
    fl.l_len = 1;
    if (Io().Fcntl(fd, cmd, &fl) == 0) return fl.l_type != F_UNLCK;
    if (!NoSuchLock(errno)) return false;
  }
  return false;
}

int LockCall(int fd, bool write, off_t start, off_t len, int waitMs) {
  if (!WaiterAhead(fd, write)) {
    int r = LockAs(fd, write, start, len, 0);
    if (r != EAGAIN || waitMs <= 0) return r;
  } else if (waitMs <= 0) {
    return EAGAIN;
  }
  int64_t until = NowMs() + waitMs;
  int sleepMs = 1;
  bool turn = false;
  for (;;) {
    if (!turn) {
      int t = LockAs(fd, write, kCallTurnByte, 1, 0);
      // A byte that cannot be locked at all leaves the wait as it was.
      turn = t != EAGAIN;
      if (t == 0) sleepMs = 1;  // the call lock is next: look again soon
    }
    if (turn) {
      int r = LockAs(fd, write, start, len, 0);
      if (r != EAGAIN) {
        Unlock(fd, kCallTurnByte, 1);
        return r;
      }
    }
    int64_t now = NowMs();
    if (now >= until) {
      if (turn) Unlock(fd, kCallTurnByte, 1);
      return EAGAIN;
    }
    PauseBetweenTries(&sleepMs, until - now);
  }
}

void Unlock(int fd, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  SetLock(fd, &fl);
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
      if (c == 0 || (kind == kNodeList && c > 0x7FFFFF)) return Fail(kIsamCorrupted);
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
  return Fail(kIsamCorrupted);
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
  size_t most = Io().Fstat(p.idxfd, &st) == 0 ? size_t(st.st_size / p.ns) + 1 : 1000000;
  while (n != 0) {
    if (!seen.insert(n).second || seen.size() > most) return Fail(kIsamCorrupted);
    if (ReadBlock(p, 0, n, b) < 0) return -1;
    int used = Get16(b) & 0x7FFF;
    if (used < 6 || used > p.ns - 3) return Fail(kIsamCorrupted);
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
  if (rec == 0 || rec > Get32(p.dict + kDLastRec)) return Fail(kIsamCorrupted);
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

// Reads only the slot's bytes of each block, not whole blocks.
int ReadSlot(Pair& p, uint32_t rec, uint8_t* out) {
  if (rec == 0 || rec > Get32(p.dict + kDLastRec)) return Fail(kIsamCorrupted);
  uint64_t len = uint64_t(p.reclen) + 1;
  uint64_t off = uint64_t(rec - 1) * len;
  if (off % kBlock + len <= kBlock) return ReadPart(p, 1, uint32_t(off / kBlock), int(off % kBlock), size_t(len), out);
  for (uint64_t done = 0; done < len;) {
    uint64_t pos = off + done;
    int at = int(pos % kBlock);
    size_t n = size_t(std::min<uint64_t>(uint64_t(kBlock - at), len - done));
    if (ReadPart(p, 1, uint32_t(pos / kBlock), at, n, out + done) < 0) return -1;
    done += n;
  }
  return 0;
}

const uint8_t* SlotBytes(Pair& p, uint32_t rec, uint8_t* spare) {
  if (rec == 0 || rec > Get32(p.dict + kDLastRec)) return Fail(kIsamCorrupted), nullptr;
  uint64_t len = uint64_t(p.reclen) + 1;
  uint64_t off = uint64_t(rec - 1) * len;
  if (off % kBlock + len <= kBlock) {
    const uint8_t* b = ViewBlock(p, 1, uint32_t(off / kBlock));
    return b ? b + off % kBlock : nullptr;
  }
  return ReadSlot(p, rec, spare) < 0 ? nullptr : spare;
}

bool HeldSlot(Pair& p, uint32_t rec, HeldBytes* out) {
  if (rec == 0 || rec > Get32(p.dict + kDLastRec) || !p.ws.empty() || !p.overlay.empty()) return false;
  uint64_t len = uint64_t(p.reclen) + 1;
  uint64_t off = uint64_t(rec - 1) * len;
  int pi = PairIndex(p);
  uint32_t blk = uint32_t(off / kBlock);
  size_t at = size_t(off % kBlock);
  const uint8_t* b = PoolPeek(pi, 1, blk);
  if (!b) return false;
  out->part[0] = b + at;
  out->n = std::min<size_t>(size_t(len), kBlock - at);
  out->part[1] = nullptr;
  if (out->n == len) return true;
  if (uint64_t(out->n) + kBlock < len) return false;  // a slot over more than two blocks
  return (out->part[1] = PoolPeek(pi, 1, blk + 1)) != nullptr;
}

void PrefetchSlot(const Pair& p, uint32_t rec) {
  if (rec == 0) return;
  uint64_t len = uint64_t(p.reclen) + 1;
  uint64_t off = uint64_t(rec - 1) * len;
  int at = int(off % kBlock);
  int first = int(std::min<uint64_t>(len, uint64_t(kBlock - at)));
  PoolPrefetch(PairIndex(p), 1, uint32_t(off / kBlock), at, first);
  if (uint64_t(first) < len)
    PoolPrefetch(PairIndex(p), 1, uint32_t(off / kBlock) + 1, 0, int(std::min<uint64_t>(len - uint64_t(first), kBlock)));
}

int WriteSlot(Pair& p, uint32_t rec, const uint8_t* in) {
  int r = EachSlotPiece(p, rec, [&](uint32_t blk, uint8_t* b, int at, size_t done, size_t n) {
    std::memcpy(b + at, in + done, n);
    WriteBlock(p, 1, blk, b);
  });
  return r < 0 ? r : SetSum(p, rec, in);
}

}  // namespace isam_detail

void issetwaithook(void (*hook)()) { isam_detail::waitHook = hook; }
void issetlockwait(int ms) { isam_detail::SetLockWaitForTest(ms < 0 ? 0 : ms); }
int isgetlockwait() { return isam_detail::LockWaitMs(); }
