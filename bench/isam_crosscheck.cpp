// A second, deliberately separate measurement of the layer's side of two of
// storage-bench's phases, so that its figures can be checked by code that
// shares none of its own (bench/crosscheck.py runs it beside a measurement
// of SQLite's side in Python):
//
//   isam-crosscheck PAIR COUNT SEED
//
// PAIR is a pair storage-bench left (--keep), copied by the caller, opened
// as the program and the commands open a library (ISAUTOLOCK) with
// ISAMSYNC=off. It reads the pair's record length and first key from the
// pair itself, reads every record once in the first key's order (which
// gives the keys to look up, and leaves the caches as a read of the whole
// library does), then times on the steady clock, each alone:
//   lookup  COUNT single isread ISEQUAL calls of keys drawn at random from
//           the records on file;
//   insert  COUNT iswrite calls of new records: each a record on file
//           with new first-key bytes (0-127, as a tone's), so the other
//           keys take values as common as the library's own;
//   delete  the COUNT isdelete calls of those records.
// and prints one line: "lookup R insert R delete R" in calls per second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "isam/isam.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "isam-crosscheck: %s failed (iserrno %d)\n", what, iserrno);
  std::exit(1);
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: isam-crosscheck PAIR COUNT SEED\n");
    return 2;
  }
  const long count = std::atol(argv[2]);
  std::mt19937 rng(static_cast<unsigned>(std::atol(argv[3])));
  ::setenv("ISAMSYNC", "off", 1);

  int fd = isopen(argv[1], ISINOUT + ISAUTOLOCK);
  if (fd < 0) Fail("isopen");
  dictinfo info{};
  if (isindexinfo(fd, &info, 0) < 0) Fail("isindexinfo 0");
  keydesc key{};
  if (isindexinfo(fd, &key, 1) < 0) Fail("isindexinfo 1");
  if (key.nparts != 1) Fail("a first key of one part");
  const int len = info.recsize, at = key.part[0].start, keyLen = key.part[0].length;

  std::vector<char> rec(static_cast<size_t>(len), 0);
  if (isstart(fd, &key, 0, rec.data(), ISFIRST) < 0) Fail("isstart");
  std::vector<std::vector<char>> onFile;
  while (isread(fd, rec.data(), ISNEXT) == 0) onFile.push_back(rec);
  if (iserrno != kIsamEndOfFile) Fail("isread ISNEXT");
  if (onFile.empty()) Fail("a pair with records");

  std::uniform_int_distribution<size_t> anyOnFile(0, onFile.size() - 1);
  std::vector<size_t> picks(static_cast<size_t>(count));
  for (size_t& p : picks) p = anyOnFile(rng);
  std::set<std::string> keys;
  for (const auto& r : onFile) keys.insert(std::string(r.data() + at, size_t(keyLen)));
  std::vector<std::vector<char>> fresh;
  while (fresh.size() < size_t(count)) {
    std::vector<char> r = onFile[anyOnFile(rng)];
    for (int i = 0; i < keyLen; ++i) r[size_t(at + i)] = char(rng() & 0x7F);
    if (keys.insert(std::string(r.data() + at, size_t(keyLen))).second) fresh.push_back(r);
  }

  auto start = std::chrono::steady_clock::now();
  for (size_t p : picks) {
    rec = onFile[p];
    if (isread(fd, rec.data(), ISEQUAL) < 0) Fail("isread ISEQUAL");
  }
  const double lookup = Since(start);

  start = std::chrono::steady_clock::now();
  for (auto& r : fresh)
    if (iswrite(fd, r.data()) < 0) Fail("iswrite");
  const double insert = Since(start);

  start = std::chrono::steady_clock::now();
  for (auto& r : fresh)
    if (isdelete(fd, r.data()) < 0) Fail("isdelete");
  const double erase = Since(start);

  if (isclose(fd) < 0) Fail("isclose");
  std::printf("lookup %.0f insert %.0f delete %.0f\n", double(count) / lookup, double(count) / insert,
              double(count) / erase);
  return 0;
}
