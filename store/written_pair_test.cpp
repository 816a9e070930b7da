// A pair written by a run of the program (kept in store/testdata, compared
// byte for byte with a fresh run by the end-to-end tests) reads back through
// the ISAM layer as the patches that run saved.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "store/patch_store.h"

namespace store {

namespace {

namespace fs = std::filesystem;

struct Stored {
  std::string description;
  std::string instrument;
};

TEST(WrittenPair, ReadsBackWithBothIndexes) {
  fs::path dir = fs::temp_directory_path() / ("polykeep-written-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* name : {"DadoZado.idx", "DadoZado.dat"}) {
    fs::copy_file(fs::path(POLYKEEP_SOURCE_DIR) / "store" / "testdata" / name, dir / name);
  }
  std::string base = (dir / "DadoZado").string();
  int fd = isopen(base.c_str(), ISINOUT + ISAUTOLOCK);
  ASSERT_GE(fd, 0) << iserrno;

  dictinfo info{};
  ASSERT_EQ(isindexinfo(fd, &info, 0), 0);
  EXPECT_EQ(info.nkeys, 2);
  EXPECT_EQ(info.recsize, 90);
  EXPECT_EQ(info.idxsize, 511);
  EXPECT_EQ(info.nrecords, 3);

  // In instrument order: Bass, then the two Piano patches in the order written.
  keydesc key;
  SetInstrumentKey(&key);
  PatchRecord r{};
  ASSERT_EQ(isstart(fd, &key, 0, reinterpret_cast<char*>(&r), ISFIRST), 0);
  std::vector<Stored> byInstrument;
  while (isread(fd, reinterpret_cast<char*>(&r), ISNEXT) == 0) {
    byInstrument.push_back({r.description, r.instrument});
  }
  EXPECT_EQ(iserrno, kIsamEndOfFile);
  ASSERT_EQ(byInstrument.size(), 3u);
  EXPECT_EQ(byInstrument[0].instrument, "Bass");
  EXPECT_EQ(byInstrument[1].description, "Bright grand, chorus");
  EXPECT_EQ(byInstrument[2].description, "Electric");

  // Every stored tone is found again by its 18 bytes.
  SetPrimaryKey(&key);
  ASSERT_EQ(isstart(fd, &key, 0, reinterpret_cast<char*>(&r), ISFIRST), 0);
  std::vector<PatchRecord> byTone;
  while (isread(fd, reinterpret_cast<char*>(&r), ISNEXT) == 0) byTone.push_back(r);
  ASSERT_EQ(byTone.size(), 3u);
  for (PatchRecord& stored : byTone) {
    PatchRecord probe{};
    std::memcpy(probe.tone, stored.tone, sizeof probe.tone);
    ASSERT_EQ(isread(fd, reinterpret_cast<char*>(&probe), ISEQUAL), 0);
    EXPECT_EQ(std::memcmp(&probe, &stored, sizeof probe), 0);
    for (int i = std::strlen(stored.instrument); i < 11; ++i) EXPECT_EQ(stored.instrument[i], 0);
  }
  EXPECT_EQ(isclose(fd), 0);
  fs::remove_all(dir);
}

}  // namespace

}  // namespace store
