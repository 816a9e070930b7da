// A patch file pair from the fuzzer's bytes, through the ISAM layer and the
// checker.
//
// Input: a two-byte big-endian length n, then n bytes of NAME.idx, then the
// rest as NAME.dat. The pair is written to a private folder in /dev/shm and
// opened; every index is scanned both ways, keys are looked up, and a few
// changing calls are made. Every call must give data or -1 with an error
// number, and no changing call may make a file grow beyond what its own
// records and nodes could need (a write at a damaged block number would).
// The checker then reads the same bytes with its own code.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "isam/isam.h"
#include "tools/isamcheck/check.h"

namespace {

// Larger than any record length the dictionary can give (u16), so a pair
// with another record length than the patch record is read safely too.
constexpr size_t kRecordBuffer = 65536;
// How much a handful of changing calls may add to either file: a few
// records and one split per tree level, with room to spare.
constexpr off_t kGrowthLimit = 256 * 1024;

const std::string& Base() {
  static const std::string base = fuzz_support::PrivateFolder() + "/DadoZado";
  return base;
}

void Check(int rc, const char* call) {
  if (rc >= 0) return;
  if (rc != -1 || iserrno < 1 || iserrno > 199) {
    std::fprintf(stderr, "%s returned %d with iserrno %d\n", call, rc, iserrno);
    std::abort();
  }
}

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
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
    if (rc != 0 && iserrno != 107) break;  // 107: a locked record is skipped
  }
}

void Exercise(const uint8_t* data, size_t size, Buffers& b) {
  int fd = isopen(Base().c_str(), ISINOUT + ISAUTOLOCK);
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
  const off_t idxBefore = SizeOf(Base() + ".idx"), datBefore = SizeOf(Base() + ".dat");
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
  const off_t idxAfter = SizeOf(Base() + ".idx"), datAfter = SizeOf(Base() + ".dat");
  if (idxAfter > idxBefore + kGrowthLimit || datAfter > datBefore + kGrowthLimit) {
    std::fprintf(stderr, "a changing call wrote far beyond the pair: idx %lld -> %lld, dat %lld -> %lld\n",
                 (long long)idxBefore, (long long)idxAfter, (long long)datBefore, (long long)datAfter);
    std::abort();
  }
  Check(isclose(fd), "isclose");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Buffers buffers;
  size_t idxLength = size >= 2 ? (size_t(data[0]) << 8 | data[1]) : 0;
  const uint8_t* rest = data + (size >= 2 ? 2 : size);
  size_t restSize = size >= 2 ? size - 2 : 0;
  if (idxLength > restSize) idxLength = restSize;
  isamcheck::Bytes idx(rest, rest + idxLength), dat(rest + idxLength, rest + restSize);

  fuzz_support::WriteFile(Base() + ".idx", idx);
  fuzz_support::WriteFile(Base() + ".dat", dat);
  Exercise(rest, restSize, buffers);

  isamcheck::CheckResult result = isamcheck::CheckImages("DadoZado", idx, dat);
  isamcheck::DumpImages("DadoZado", idx, dat);
  (void)result.Clean();
  return 0;
}
