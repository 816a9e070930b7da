#include "store/pair_swap.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace store {

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A swap that went well leaves no marker: a marker left behind would make
// the next open take the files of a later restore or repair, still being
// written under the .new names, for a swap to finish.
TEST(PairSwap, AGoodSwapLeavesNoMarkerForTheNextOpen) {
  char pattern[] = "/tmp/polykeep-swap-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern, name = folder + "/DadoZado";
  Write(name + ".dat", "old data");
  Write(name + ".idx", "old index");
  Write(name + ".dat.new", "new data");
  Write(name + ".idx.new", "new index");

  std::string error;
  ASSERT_TRUE(SwapInPair(name, "", &error)) << error;
  EXPECT_EQ(Read(name + ".dat"), "new data");
  EXPECT_EQ(Read(name + ".idx"), "new index");
  EXPECT_FALSE(Exists(name + ".swap"));
  EXPECT_FALSE(Exists(name + ".swap.part"));

  // The next swap has begun writing its files; an open now finishes nothing.
  Write(name + ".dat.new", "half written");
  FinishPairSwap(name);
  EXPECT_EQ(Read(name + ".dat"), "new data");
  EXPECT_EQ(Read(name + ".dat.new"), "half written");

  for (const char* ext : {".dat", ".idx", ".dat.new", ".swap"}) ::unlink((name + ext).c_str());
  EXPECT_EQ(::rmdir(folder.c_str()), 0);
}

}  // namespace

}  // namespace store
