// A patch file pair from the fuzzer's bytes, through the ISAM layer and the
// checker.
//
// Input: two big-endian lengths i and d (two bytes each), then i bytes of
// NAME.idx, d bytes of NAME.dat (cut to what is there), and the rest as the
// pair's redo log NAME.log (none when empty). The files are put on the
// layer's in-memory file system and the pair is opened; every index is
// scanned both ways, keys are looked up, and a few changing calls are made.
// Every call must give data or -1 with an error number, and no changing
// call may make a file grow beyond what its own records and nodes could
// need (a write at a damaged block number would). The checker then reads
// the same bytes, the log applied, with its own code.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "isam/testing/io_doubles.h"
#include "isam/isam.h"
#include "check/check.h"

namespace {

// Larger than any record length the dictionary can give (u16), so a pair
// with another record length than the patch record is read safely too.
constexpr size_t kRecordBuffer = 65536;
// How much a handful of changing calls may add to either file: a few
// records and one split per tree level, with room to spare.
constexpr off_t kGrowthLimit = 256 * 1024;

const std::string kBase = "DadoZado";
isam_detail::MemFs* g_fs = nullptr;

void Check(int rc, const char* call) {
  if (rc >= 0) return;
  if (rc != -1 || iserrno < 1 || iserrno > 199) {
    std::fprintf(stderr, "%s returned %d with iserrno %d\n", call, rc, iserrno);
    std::abort();
  }
}

off_t SizeOf(const std::string& path) {
  isam_detail::MemFs::Bytes bytes;
  return g_fs->Get(path, bytes) ? off_t(bytes.size()) : 0;
}

struct Buffers {
  std::vector<char> record = std::vector<char>(kRecordBuffer);
  std::vector<char> key = std::vector<char>(kRecordBuffer);
};

void Scan(int fd, keydesc* key, int start, int step, Buffers& b) {
  std::memset(b.record.data(), 0, 256);
  if (isstart(fd, key, 0, b.record.data(), start) != 0) return Check(-1, "isstart");
  for (int i = 0; i < 300; ++i) {
    int rc = isread(fd, b.record.data(), i == 0 ? ISCURR : step);
    Check(rc, "isread scan");
    if (rc != 0 && iserrno != kIsamLocked) break;  // a locked record is skipped
  }
}

void Exercise(const uint8_t* data, size_t size, Buffers& b) {
  int fd = isopen(kBase.c_str(), ISINOUT + ISAUTOLOCK);
  Check(fd, "isopen");
  if (fd < 0) return;
  dictinfo info{};
  Check(isindexinfo(fd, &info, 0), "isindexinfo");
  int nkeys = info.nkeys > 0 && info.nkeys < 64 ? info.nkeys : 0;
  std::vector<keydesc> keys(nkeys);
  for (int k = 0; k < nkeys; ++k) Check(isindexinfo(fd, &keys[k], k + 1), "isindexinfo key");
  for (auto& k : keys) {
    Scan(fd, &k, ISFIRST, ISNEXT, b);
    Scan(fd, &k, ISLAST, ISPREV, b);
  }

  // Lookups and changes with records made from the input's own bytes, so
  // that they meet the keys that are on file.
  const off_t idxBefore = SizeOf(kBase + ".idx"), datBefore = SizeOf(kBase + ".dat");
  for (int i = 0; i < 6; ++i) {
    std::memset(b.record.data(), 0, 256);
    if (size) {
      for (int j = 0; j < 90; ++j) b.record[j] = char(data[(i * 97 + j * 13) % size]);
    }
    Check(isread(fd, b.record.data(), ISEQUAL), "isread equal");
    Check(isread(fd, b.record.data(), i % 2 ? ISGREAT : ISGTEQ), "isread great");
    Check(isread(fd, b.record.data(), ISNEXT), "isread next");
    Check(isrewcurr(fd, b.record.data()), "isrewcurr");
    b.record[3] ^= char(0x55 + i);
    Check(iswrite(fd, b.record.data()), "iswrite");
    Check(isdelete(fd, b.record.data()), "isdelete");
    Check(isread(fd, b.record.data(), ISPREV), "isread prev");
    if (nkeys > 1) Check(isstart(fd, &keys[i % nkeys], 0, b.record.data(), ISGTEQ), "isstart key");
  }
  const off_t idxAfter = SizeOf(kBase + ".idx"), datAfter = SizeOf(kBase + ".dat");
  if (idxAfter > idxBefore + kGrowthLimit || datAfter > datBefore + kGrowthLimit) {
    std::fprintf(
        stderr, "a changing call wrote far beyond the pair: idx %lld -> %lld, dat %lld -> %lld\n",
        (long long)idxBefore, (long long)idxAfter, (long long)datBefore, (long long)datAfter);
    std::abort();
  }
  Check(isclose(fd), "isclose");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Buffers buffers;
  if (size < 4) return 0;
  size_t idxLength = size_t(data[0]) << 8 | data[1];
  size_t datLength = size_t(data[2]) << 8 | data[3];
  const uint8_t* rest = data + 4;
  size_t restSize = size - 4;
  if (idxLength > restSize) idxLength = restSize;
  if (datLength > restSize - idxLength) datLength = restSize - idxLength;
  isamcheck::Bytes idx(rest, rest + idxLength);
  isamcheck::Bytes dat(rest + idxLength, rest + idxLength + datLength);
  isamcheck::Bytes log(rest + idxLength + datLength, rest + restSize);

  isam_detail::MemFs fs;
  fs.Put(kBase + ".idx", idx);
  fs.Put(kBase + ".dat", dat);
  if (!log.empty()) fs.Put(kBase + ".log", log);
  g_fs = &fs;
  isam_detail::SetIo(&fs);
  Exercise(rest, restSize, buffers);
  isam_detail::SetIo(nullptr);
  g_fs = nullptr;

  isamcheck::ApplyLog(log, idx, dat);
  isamcheck::CheckResult result = isamcheck::CheckImages(kBase, idx, dat);
  isamcheck::DumpImages(kBase, idx, dat);
  (void)result.Clean();
  return 0;
}
