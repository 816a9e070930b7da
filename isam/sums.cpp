// The records' checksums: NAME.sum beside the pair, a side file that the
// redo log carries in the record of every change, so that a record is never
// shown with bytes it was not written with (a data file changed under its
// index, a flipped bit in a description). The index and data files keep
// their format. Layout in isam/SUMS.md.
#include "isam/sums.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/stat.h>

#include "crc/crc.h"
#include "isam/file_io.h"
#include "isam/isam_io.h"
#include "isam/side.h"


namespace isam_detail {

namespace {

constexpr uint32_t kSumMagic = 0x4953554D;  // "ISUM"
constexpr int kPerBlock = kBlock / 4;

using crc::Crc32c;

uint32_t HeaderCrc(const uint8_t* b) { return ~Crc32c(~0u, b, 12); }

bool AllZero(const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

uint32_t EntryBlock(uint32_t rec) { return 1 + (rec - 1) / kPerBlock; }
size_t EntryAt(uint32_t rec) { return size_t((rec - 1) % kPerBlock) * 4; }

int Damaged() {
  iserrno = kIsamCorrupted;
  return -1;
}

}  // namespace

uint32_t RecordSum(const uint8_t* a, size_t n, const uint8_t* b, int reclen) {
  size_t len = size_t(reclen) + 1;
  uint32_t c = Crc32c(~0u, a, n < len ? n : len);
  if (n < len) c = Crc32c(c, b, len - n);
  c = ~c;
  return c == 0 ? 1 : c;
}

int SumState(Pair& p) {
  uint32_t counter = Get32(p.dictStart + kDCounter);
  if (p.sumKnown && p.sumSeen == counter) return p.sumState < 0 ? Damaged() : p.sumState;
  int state = 0;
  // A file shorter than its header, or a header still all zeros (the room
  // claimed for it, its call cut off), is no checksum file yet.
  bool there = !p.overlay.empty() && p.overlay.count({kSumFile, 0});
  if (!there) {
    int fd = -1;
    int e = SideFd(p, kSideSums, false, &fd);
    struct stat st {};
    if (e && e != ENOENT) return Fail(e);
    if (e == 0 && Io().Fstat(fd, &st) != 0) return Fail(errno);
    there = e == 0 && st.st_size >= kBlock;
  }
  if (there) {
    const uint8_t* h = ViewBlock(p, kSumFile, 0);
    if (!h) return -1;
    if (!AllZero(h, kBlock)) {
      if (Get32(h) != kSumMagic || Get16(h + 4) != 1 || Get16(h + 6) != uint32_t(p.reclen) ||
          Get32(h + 12) != HeaderCrc(h))
        state = -1;
      else if (Get32(h + 8) == counter)
        state = 1;
      else
        // A later counter: a layer that did not keep the checksums changed
        // the pair since (each change counts one up). An earlier one: the
        // index file is older than its checksums (put back from a copy),
        // which no layer leaves.
        state = int32_t(counter - Get32(h + 8)) > 0 ? 0 : -1;
    }
  }
  p.sumKnown = true;
  p.sumSeen = counter;
  p.sumState = state;
  return state < 0 ? Damaged() : state;
}

namespace {

// An exclusive pair's checksums gathered into one array: a quick step then
// finds a record's checksum with one load it can fetch ahead, not a look
// through the pool (which cost a fifth of a step).
void FillSumCache(Pair& p) {
  uint32_t counter = Get32(p.dictStart + kDCounter);
  if (p.lock != ISEXCLLOCK || !p.ws.empty() || (p.sumCacheOk && p.sumCacheSeen == counter)) return;
  uint32_t last = Get32(p.dict + kDLastRec);
  p.sumCacheOk = false;
  p.sumCache.assign(last, 0);
  for (uint32_t first = 1; first <= last; first += kPerBlock) {
    const uint8_t* b = ViewBlock(p, kSumFile, EntryBlock(first));
    if (!b) return;
    for (uint32_t rec = first; rec <= last && rec < first + kPerBlock; ++rec) p.sumCache[rec - 1] = Get32(b + EntryAt(rec));
  }
  p.sumCacheSeen = counter;
  p.sumCacheOk = true;
}

}  // namespace

bool SumOk(Pair& p, uint32_t rec, const uint8_t* a, size_t n, const uint8_t* b) {
  int st = SumState(p);
  if (st <= 0) return st == 0;
  FillSumCache(p);
  const uint8_t* e = ViewBlock(p, kSumFile, EntryBlock(rec));
  if (!e) return false;
  if (Get32(e + EntryAt(rec)) == RecordSum(a, n, b, p.reclen)) return true;
  iserrno = kIsamCorrupted;
  return false;
}

int SumPeek(Pair& p, uint32_t rec, const uint8_t* a, size_t n, const uint8_t* b) {
  if (!p.sumKnown || p.sumSeen != Get32(p.dictStart + kDCounter) || p.sumState < 0) return -1;
  if (p.sumState == 0) return 1;
  if (p.sumCacheOk && p.sumCacheSeen == p.sumSeen && rec >= 1 && rec <= p.sumCache.size())
    return p.sumCache[rec - 1] == RecordSum(a, n, b, p.reclen) ? 1 : 0;
  if (!p.overlay.empty()) return -1;
  const uint8_t* e = PoolPeek(PairIndex(p), kSumFile, EntryBlock(rec));
  if (!e) return -1;
  return Get32(e + EntryAt(rec)) == RecordSum(a, n, b, p.reclen) ? 1 : 0;
}

void PrefetchSum(const Pair& p, uint32_t rec) {
  if (rec == 0 || p.sumState != 1) return;
  if (p.sumCacheOk && rec <= p.sumCache.size()) return __builtin_prefetch(&p.sumCache[rec - 1]);
  PoolPrefetch(PairIndex(p), kSumFile, EntryBlock(rec), int(EntryAt(rec)), 4);
}

int SetSum(Pair& p, uint32_t rec, const uint8_t* slot) {
  int st = SumState(p);
  if (st < 0) return -1;
  if (st == 0) return 0;  // all of them are made at the commit
  uint8_t b[kBlock];
  if (ReadBlock(p, kSumFile, EntryBlock(rec), b) < 0) return -1;
  uint32_t v = slot[p.reclen] == 0x0A ? RecordSum(slot, size_t(p.reclen) + 1, nullptr, p.reclen) : 0;
  Put32(b + EntryAt(rec), v);
  if (p.sumCacheOk) p.sumCachePending.push_back({rec, v});
  WriteBlock(p, kSumFile, EntryBlock(rec), b);
  return 0;
}

int SumsBeforeCommit(Pair& p) {
  int st = SumState(p);
  if (st < 0) return iserrno;
  if (st == 0) {
    p.sumCacheOk = false;
    // No checksums kept so far (a pair of an older layer, or one whose
    // last changes such a layer made): made for every record now, in this
    // call's record.
    uint32_t last = Get32(p.dict + kDLastRec);
    std::vector<uint8_t> slot(size_t(p.reclen) + 1);
    uint8_t b[kBlock];
    for (uint32_t first = 1; first <= last; first += kPerBlock) {
      std::memset(b, 0, sizeof b);
      for (uint32_t rec = first; rec <= last && rec < first + kPerBlock; ++rec) {
        if (ReadSlot(p, rec, slot.data()) < 0) return iserrno;
        if (slot[size_t(p.reclen)] == 0x0A) Put32(b + EntryAt(rec), RecordSum(slot.data(), slot.size(), nullptr, p.reclen));
      }
      WriteBlock(p, kSumFile, EntryBlock(first), b);
    }
  }
  uint8_t h[kBlock] = {};
  Put32(h, kSumMagic);
  Put16(h + 4, 1);
  Put16(h + 6, uint32_t(p.reclen));
  Put32(h + 8, Get32(p.dict + kDCounter));
  Put32(h + 12, HeaderCrc(h));
  WriteBlock(p, kSumFile, 0, h);
  return 0;
}

bool sumsOutsideLog = false;
void SumsOutsideLogForTest(bool on) { sumsOutsideLog = on; }
bool SumsOutsideLog() { return sumsOutsideLog; }

void SumsCommitted(Pair& p) {
  // The array follows the call's changes; one not as of the call's start is
  // gathered again by the next read that wants it.
  if (p.sumCacheOk && p.sumKnown && p.sumCacheSeen == p.sumSeen) {
    p.sumCache.resize(Get32(p.dict + kDLastRec), 0);
    for (auto [rec, v] : p.sumCachePending)
      if (rec >= 1 && rec <= p.sumCache.size()) p.sumCache[rec - 1] = v;
    p.sumCacheSeen = Get32(p.dict + kDCounter);
  } else {
    p.sumCacheOk = false;
  }
  p.sumCachePending.clear();
  p.sumKnown = true;
  p.sumSeen = Get32(p.dict + kDCounter);
  p.sumState = 1;
}

}  // namespace isam_detail
