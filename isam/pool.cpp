// The node-buffer pool shared by every open pair: index nodes and data-file
// blocks, found through a hash table of one bucket per three buffers and
// reused least recently used first.
//
// Buffers can always be reused without writing them: a call's changes are
// collected apart from the pool and copied in once they are written (see
// io.cpp, Commit), and the blocks an ISEXCLLOCK pair has not yet written in
// place are kept by the pair itself (Pair::deferred) until they are. A buffer is held only
// while its bytes are copied in or out; the fatal checks below guard that.
//
// Below the pool lies a larger read cache of our own, so that a pool of 8
// buffers, which cannot hold two search paths and the data blocks a call
// needs, does not cost a read per block. It holds blocks the pool has let
// go: a buffer reused for another block leaves its bytes there, and a block
// the pool does not hold is looked for there before the file is read. While
// a block is in the pool the pool's copy is the one that counts (a call's
// writes go into the pool), so the cache never serves bytes older than the
// pool's. Forgetting a pair's blocks forgets them in both.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "isam/isam_io.h"

namespace isam_detail {

uint64_t poolEpoch = 1;

namespace {

struct Buf {
  uint8_t data[kBlock];
  int pair = -1;  // -1: holds nothing
  int file = 0;
  uint32_t blk = 0;
  bool busy = false;
  int prev = -1, next = -1;  // LRU list, head most recent
  int hnext = -1;            // hash chain
};

Buf* bufs = nullptr;
int nbufs = 0;
int nbuckets = 0;
int* buckets = nullptr;
int lruHead = -1, lruTail = -1;
bool fatalStarted = false;
bool failAllocation = false;

// The last blocks PoolPeek found, so that a scan, which asks for the same
// leaf and data block call after call, finds them with one comparison. Any
// change to what the pool or the cache holds moves the epoch on, and a
// remembered place counts only at the epoch it was found in.
struct Seen {
  uint64_t id = 0;
  uint64_t epoch = 0;
  const uint8_t* data = nullptr;
  int buf = -1;  // the pool buffer, or -1 for a line of the cache
};
constexpr int kSeen = 6;
Seen seen[kSeen];
void Changed() { ++poolEpoch; }

// ---- the read cache under the pool ----

// 16 MiB at least, touched only as it fills: a patch library of some
// thousands of patches fits whole. A larger pair makes it as large as the
// pair's files (PoolFitCache), up to kMostCacheBytes; a pair larger still
// keeps what it used last. Each block has one place, chosen from its
// number, so a look-up is one comparison; a block that comes to a taken
// place replaces what was there.
constexpr size_t kLeastCacheBlocks = 32768;  // a power of two
// 256 MiB: a library of a million patches (about 170 MiB of files) fits,
// ten times the largest the program is measured at; past it a process of
// the program would hold more memory than the library is worth to it. The
// bytes are taken only as blocks are read, so a small library never costs
// more than it holds.
constexpr size_t kMostCacheBytes = size_t(256) << 20;
size_t cacheBlocks = kLeastCacheBlocks;  // a power of two
size_t cacheLimitBlocks = kMostCacheBytes / kBlock;  // isreadcachelimit

struct CacheLine {
  uint64_t id = 0;  // 0: empty
  uint32_t gen = 0;
};

CacheLine* lines = nullptr;
uint8_t (*lineData)[kBlock] = nullptr;

// The cache's bytes are taken as lines are first used. A scan in tone
// order or a lookup lands on any block, and with small pages most landings
// of a large cache also miss the processor's page table cache, so a cache
// past 64 MiB (a library of some 200,000 patches and more) asks for huge
// pages (MADV_HUGEPAGE): at 1,000,000 records lookups 2.2x SQLite's
// without and 3.1x with, tone-order scans 0.45x and 1.0x. A smaller one
// does not: where the system compacts memory for such a request at the
// fault (its default here), a command's first touches stalled on it, and
// `list` of 100,000 patches (a 64 MiB cache) took 0.04 to 0.31 s, against
// 0.06 to 0.08 s with small pages, for 4 to 7 % in the layer's own figures.
constexpr size_t kHugeCacheBytes = size_t(64) << 20;
constexpr size_t kLineAlign = size_t(2) << 20;  // the lines start on a 2 MiB boundary
size_t mappedBlocks = 0;  // the size of the mappings below
void* lineMap = nullptr;  // the mapping, from one alignment's room before its aligned start
void* idMap = nullptr;

size_t LineBytes(size_t blocks) { return blocks * kBlock; }
size_t IdBytes(size_t blocks) { return blocks * sizeof(CacheLine); }

bool MapLines() {
  size_t bytes = LineBytes(cacheBlocks);
  void* m = ::mmap(nullptr, bytes + kLineAlign, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return false;
  bool huge = bytes > kHugeCacheBytes;
  // Zero pages are empty lines (id 0).
  void* ids = ::mmap(nullptr, IdBytes(cacheBlocks), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (huge && ids != MAP_FAILED) (void)::madvise(ids, IdBytes(cacheBlocks), MADV_HUGEPAGE);
  if (ids == MAP_FAILED) {
    ::munmap(m, bytes + kLineAlign);
    return false;
  }
  lineMap = m;
  idMap = ids;
  mappedBlocks = cacheBlocks;
  uintptr_t at = (reinterpret_cast<uintptr_t>(m) + kLineAlign - 1) & ~(kLineAlign - 1);
  if (huge) (void)::madvise(reinterpret_cast<void*>(at), bytes, MADV_HUGEPAGE);  // a refusal leaves small pages
  lineData = reinterpret_cast<uint8_t (*)[kBlock]>(at);
  lines = static_cast<CacheLine*>(ids);
  return true;
}

void UnmapLines() {
  if (lineMap) ::munmap(lineMap, LineBytes(mappedBlocks) + kLineAlign);
  if (idMap) ::munmap(idMap, IdBytes(mappedBlocks));
  lineMap = idMap = nullptr;
  lines = nullptr;
  lineData = nullptr;
  mappedBlocks = 0;
}
// Forgetting a pair's blocks raises its generation: older lines no longer count.
uint32_t pairGen[kMaxPairs] = {};

uint64_t CacheId(int pair, int file, uint32_t blk) {
  return ((uint64_t(uint32_t(pair)) << 40) | (uint64_t(uint32_t(file)) << 32) | blk) + 1;
}

// A pair's index nodes take places counting up from the pair's start and
// its data blocks places counting down from it, so that the two files of a
// pair that fits in the cache never take each other's places (when they
// overlapped, a scan of 100,000 records read a block from the file every
// twelve rows).
size_t CachePlace(int pair, int file, uint32_t blk) {
  size_t start = size_t(pair) * 104729u;
  // The checksum file's few blocks (one per 128 records) half the cache on
  // from the nodes: between them and the data blocks while neither file
  // takes half of it (a quarter on, they shared places with the nodes of a
  // pair of 100,000 records, whose index is 8 MiB).
  if (file == kSumFile) return (start + cacheBlocks / 2 + blk) & (cacheBlocks - 1);
  return (file == 0 ? start + blk : start - 1 - blk) & (cacheBlocks - 1);
}

bool CacheGet(int pair, int file, uint32_t blk, uint8_t* out) {
  if (!lines) return false;
  size_t i = CachePlace(pair, file, blk);
  if (lines[i].id != CacheId(pair, file, blk) || lines[i].gen != pairGen[pair]) return false;
  std::memcpy(out, lineData[i], kBlock);
  return true;
}

void CachePut(int pair, int file, uint32_t blk, const uint8_t* in) {
  if (!lines && !MapLines()) return;  // no cache then; the pool works without it
  size_t i = CachePlace(pair, file, blk);
  lines[i].id = CacheId(pair, file, blk);
  lines[i].gen = pairGen[pair];
  std::memcpy(lineData[i], in, kBlock);
  Changed();
}

void CacheForget(int pair) {
  ++pairGen[pair];
  Changed();
}

void CacheClear() {
  Changed();
  UnmapLines();
}

int ConfiguredSize() {
  const char* env = std::getenv("ISAMBUFS");
  if (!env || !*env) return 8;
  char* end = nullptr;
  long v = std::strtol(env, &end, 10);
  if (*end != '\0' || v < 4) return 8;
  if (v > 127) return 127;
  return int(v);
}

void Init() {
  if (bufs) return;
  int n = ConfiguredSize();
  Buf* b = failAllocation ? nullptr : new (std::nothrow) Buf[n];
  int nb = n / 3 > 0 ? n / 3 : 1;
  int* h = failAllocation ? nullptr : new (std::nothrow) int[nb];
  if (!b || !h) {
    delete[] b;
    delete[] h;
    Fatal("cannot allocate buffers");
  }
  bufs = b;
  nbufs = n;
  buckets = h;
  nbuckets = nb;
  for (int i = 0; i < nb; ++i) buckets[i] = -1;
  for (int i = 0; i < n; ++i) {
    bufs[i].prev = i - 1;
    bufs[i].next = i + 1 < n ? i + 1 : -1;
  }
  lruHead = 0;
  lruTail = n - 1;
}

// How many pool buffers hold a block of each of these classes: a look-up
// for a block the pool does not hold (most of a scan's data blocks, which
// the cache has) skips the walk along its hash chain.
constexpr int kClasses = 256;
uint8_t inPool[kClasses] = {};
int ClassOf(int pair, int file, uint32_t blk) { return int((blk ^ (uint32_t(file) << 7) ^ uint32_t(pair) * 37u) & (kClasses - 1)); }

int Bucket(int pair, int file, uint32_t blk) {
  uint32_t h = blk * 2654435761u ^ uint32_t(pair) * 40503u ^ uint32_t(file) * 7919u;
  return int(h % uint32_t(nbuckets));
}

void Unlink(int i) {
  Buf& b = bufs[i];
  if (b.prev >= 0) bufs[b.prev].next = b.next; else lruHead = b.next;
  if (b.next >= 0) bufs[b.next].prev = b.prev; else lruTail = b.prev;
  b.prev = b.next = -1;
}

void PushFront(int i) {
  bufs[i].prev = -1;
  bufs[i].next = lruHead;
  if (lruHead >= 0) bufs[lruHead].prev = i;
  lruHead = i;
  if (lruTail < 0) lruTail = i;
}

void PushBack(int i) {
  bufs[i].next = -1;
  bufs[i].prev = lruTail;
  if (lruTail >= 0) bufs[lruTail].next = i;
  lruTail = i;
  if (lruHead < 0) lruHead = i;
}

void Unhash(int i) {
  Buf& b = bufs[i];
  if (b.pair < 0) return;
  int* link = &buckets[Bucket(b.pair, b.file, b.blk)];
  while (*link >= 0 && *link != i) link = &bufs[*link].hnext;
  if (*link == i) {
    *link = b.hnext;
    inPool[ClassOf(b.pair, b.file, b.blk)]--;
  }
  b.hnext = -1;
  b.pair = -1;
}

}  // namespace

void Fatal(const char* text) {
  fatalStarted = true;
  std::fprintf(stderr, "\r\nFatal system error: %s\r\n", text);
  std::fputs("\r\nabnormal program termination\r\n", stderr);
  std::fflush(stderr);
  std::exit(3);
}

bool PoolFatalStarted() { return fatalStarted; }

void PoolFailAllocationForTest() { failAllocation = true; }

void PoolResetForTest() {
  CacheClear();  // moves the epoch on too
  cacheBlocks = kLeastCacheBlocks;
  cacheLimitBlocks = kMostCacheBytes / kBlock;
  delete[] bufs;
  delete[] buckets;
  bufs = nullptr;
  buckets = nullptr;
  nbufs = nbuckets = 0;
  std::memset(inPool, 0, sizeof inPool);
  lruHead = lruTail = -1;
}

int64_t PoolLimitCache(int64_t bytes) {
  size_t limit = bytes <= 0 ? 0 : size_t(uint64_t(bytes) / kBlock);
  cacheLimitBlocks = std::clamp(limit, kLeastCacheBlocks, kMostCacheBytes / kBlock);
  if (cacheBlocks > cacheLimitBlocks) {
    CacheClear();  // the places change with the size: what was cached is read again
    while (cacheBlocks > cacheLimitBlocks) cacheBlocks /= 2;
  }
  return int64_t(cacheLimitBlocks) * kBlock;
}

void PoolFitCache(uint64_t bytes) {
  size_t most = cacheLimitBlocks;
  long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  // Never more than an eighth of the machine's memory.
  if (pages > 0 && pageSize > 0) most = std::min(most, size_t(uint64_t(pages) * uint64_t(pageSize) / 8 / kBlock));
  // Twice the files: each file of a pair has half the places to itself (see
  // CachePlace), and the places of other pairs fall apart from them. Room
  // costs nothing until it is used.
  size_t want = kLeastCacheBlocks;
  while (want * 2 <= most && uint64_t(want) * kBlock < 2 * bytes) want *= 2;
  if (want <= cacheBlocks) return;
  CacheClear();  // the places change with the size: what was cached is read again
  cacheBlocks = want;
}

int PoolSize() {
  Init();
  return nbufs;
}

// Takes the buffer of a block, holding it until PoolGive. *hit tells whether
// it already holds the block's bytes; otherwise the caller fills it or
// forgets it.
int PoolTake(int pair, int file, uint32_t blk, bool* hit) {
  Init();
  Changed();  // the buffer's bytes may change until it is given back
  for (int i = buckets[Bucket(pair, file, blk)]; i >= 0; i = bufs[i].hnext) {
    Buf& b = bufs[i];
    if (b.pair == pair && b.file == file && b.blk == blk) {
      if (b.busy) Fatal("buffer not free");
      b.busy = true;
      Unlink(i);
      PushFront(i);
      *hit = true;
      return i;
    }
  }
  int v = lruTail;
  while (v >= 0 && bufs[v].busy) v = bufs[v].prev;
  if (v < 0) Fatal("no more buffers");
  if (bufs[v].pair >= 0) CachePut(bufs[v].pair, bufs[v].file, bufs[v].blk, bufs[v].data);
  Unhash(v);
  Buf& b = bufs[v];
  b.pair = pair;
  b.file = file;
  b.blk = blk;
  b.busy = true;
  int h = Bucket(pair, file, blk);
  b.hnext = buckets[h];
  buckets[h] = v;
  inPool[ClassOf(pair, file, blk)]++;
  Unlink(v);
  PushFront(v);
  *hit = CacheGet(pair, file, blk, b.data);
  return v;
}

bool PoolCacheHolds(uint64_t bytes) { return bytes <= uint64_t(cacheBlocks) * kBlock; }

void PoolOffer(int pair, int file, uint32_t blk, const uint8_t* in, size_t len) {
  Init();
  if (!lines && !MapLines()) return;
  if (inPool[ClassOf(pair, file, blk)]) {
    for (int i = buckets[Bucket(pair, file, blk)]; i >= 0; i = bufs[i].hnext)
      if (bufs[i].pair == pair && bufs[i].file == file && bufs[i].blk == blk) return;  // the pool's copy counts
  }
  size_t i = CachePlace(pair, file, blk);
  const CacheLine& l = lines[i];
  if (l.id != 0 && l.gen == pairGen[int((l.id - 1) >> 40)]) return;  // taken by a block that counts
  lines[i].id = CacheId(pair, file, blk);
  lines[i].gen = pairGen[pair];
  std::memcpy(lineData[i], in, len);
  std::memset(lineData[i] + len, 0, kBlock - len);
  Changed();
}

// A read needs no buffer of its own: the bytes are read where they lie. A
// block found only in the read cache stays there (taking it into the pool
// would copy it twice and push out a block the pool needs more).
const uint8_t* PoolPeek(int pair, int file, uint32_t blk) {
  Init();
  uint64_t id = CacheId(pair, file, blk);
  // A node, a data block and a checksum block never take each other's place.
  Seen& memo = seen[file == kSumFile ? 4 + (blk & 1) : ((blk & 1) << 1) | (file & 1)];
  if (memo.id == id && memo.epoch == poolEpoch) {
    if (memo.buf >= 0 && lruHead != memo.buf) {
      Unlink(memo.buf);
      PushFront(memo.buf);
    }
    return memo.data;
  }
  for (int i = inPool[ClassOf(pair, file, blk)] ? buckets[Bucket(pair, file, blk)] : -1; i >= 0; i = bufs[i].hnext) {
    Buf& b = bufs[i];
    if (b.pair == pair && b.file == file && b.blk == blk) {
      if (b.busy) return nullptr;  // being filled: the caller reads it the long way
      if (lruHead != i) {
        Unlink(i);
        PushFront(i);
      }
      memo = Seen{id, poolEpoch, b.data, i};
      return b.data;
    }
  }
  if (!lines) return nullptr;
  size_t i = CachePlace(pair, file, blk);
  if (lines[i].id != id || lines[i].gen != pairGen[pair]) return nullptr;
  memo = Seen{id, poolEpoch, lineData[i], -1};
  return lineData[i];
}

// A scan in tone order reads data blocks in no order; the cache line of the
// next one is asked for while the caller is busy with this one.
void PoolPrefetch(int pair, int file, uint32_t blk, int at, int len) {
  if (!lines) return;
  size_t i = CachePlace(pair, file, blk);
  __builtin_prefetch(&lines[i]);
  for (int off = at & ~63; off < at + len && off < kBlock; off += 64) __builtin_prefetch(lineData[i] + off);
}

void PoolGive(int i) {
  if (!bufs || i < 0 || i >= nbufs || !bufs[i].busy) Fatal("buffer not busy");
  bufs[i].busy = false;
  Changed();
}

uint8_t* PoolData(int i) { return bufs[i].data; }

// The buffer's bytes are not the block's: drop it (it stays held until given back).
void PoolForget(int i) {
  Changed();
  Unhash(i);
  Unlink(i);
  PushBack(i);
}

// Another process changed the pair: forget its cached blocks. Changes not
// yet written would be lost, which must never happen.
void PoolDrop(int pair, bool pendingChanges) {
  if (pendingChanges) Fatal("ignoring modified buffer");
  PoolDropAll(pair);
}

void PoolDropAll(int pair) {
  CacheForget(pair);  // moves the epoch on too
  // Whatever made the blocks stale may have changed the dictionary and the
  // files' lengths too.
  if (pair >= 0 && pair < kMaxPairs) {
    pairs[pair].dictHeld = false;
    pairs[pair].fileSize[0] = pairs[pair].fileSize[1] = pairs[pair].fileSize[2] = -1;
  }
  if (!bufs) return;
  for (int i = 0; i < nbufs; ++i) {
    if (bufs[i].pair == pair && !bufs[i].busy) {
      Unhash(i);
      Unlink(i);
      PushBack(i);
    }
  }
}

}  // namespace isam_detail
