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

  // The next swap has begun writing its files; an open now finishes nothing
  // and takes nothing away.
  int hold = HoldPairSwap(name);
  ASSERT_GE(hold, 0);
  Write(name + ".dat.new", "half written");
  FinishPairSwap(name);
  EXPECT_EQ(Read(name + ".dat"), "new data");
  EXPECT_EQ(Read(name + ".dat.new"), "half written");
  ReleasePairSwap(hold);

  for (const char* ext : {".dat", ".idx", ".dat.new", ".swap"}) ::unlink((name + ext).c_str());
  EXPECT_EQ(::rmdir(folder.c_str()), 0);
}

// The annex (the history of changes) goes with the new pair when the swap
// is given one, and stays as it was when not; a dead swap's marker puts a
// waiting one in place too.
TEST(PairSwap, TheAnnexGoesWithTheNewPairWhenGiven) {
  char pattern[] = "/tmp/polykeep-swap-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern, name = folder + "/DadoZado";
  struct Case {
    const char* what;
    bool given;
    bool dead;  // the swap's program died before renaming the annex
  } cases[] = {{"given", true, false}, {"not given", false, false}, {"left by a dead swap", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(name + ".hst", "old history");
    Write(name + ".dat.new", "new data");
    Write(name + ".idx.new", "new index");
    if (c.given) Write(name + ".hst.new", "new history");
    if (c.dead) {
      Write(name + ".swap", "");
      FinishPairSwap(name);
    } else {
      std::string error;
      ASSERT_TRUE(SwapInPair(name, "", &error)) << error;
    }
    EXPECT_EQ(Read(name + ".idx"), "new index");
    EXPECT_EQ(Read(name + ".hst"), c.given ? "new history" : "old history");
    EXPECT_FALSE(Exists(name + ".hst.new"));
    EXPECT_FALSE(Exists(name + ".swap"));
  }
  for (const char* ext : {".dat", ".idx", ".hst"}) ::unlink((name + ext).c_str());
  EXPECT_EQ(::rmdir(folder.c_str()), 0);
}

// What a swap killed before or after its marker left is removed by the next
// open, but only where no program holds a swap of the folder, and only the
// names a swap writes: the user's files beside them stay.
TEST(PairSwap, TheNextOpenRemovesTheLeftoversOfADeadSwapOnly) {
  char pattern[] = "/tmp/polykeep-swap-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern, name = folder + "/DadoZado";
  const char* leftovers[] = {".dat.new", ".idx.new", ".hst.new", ".dat.new.part", ".idx.new.part", ".hst.new.part",
                             ".swap.part", ".dat.old"};
  const char* mine[] = {".dat", ".idx", ".hst", ".log", ".seq", ".seq.new", ".new", ".dat.new.txt"};
  struct Case {
    const char* what;
    bool held;
  } cases[] = {{"no program swapping", false}, {"a program swapping now", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* ext : leftovers) Write(name + ext, "left");
    for (const char* ext : mine) Write(name + ext, "mine");
    Write(folder + "/notes.new", "mine");
    int hold = c.held ? HoldPairSwap(name) : -1;
    if (c.held) {
      ASSERT_GE(hold, 0);
    }
    FinishPairSwap(name);
    ReleasePairSwap(hold);
    for (const char* ext : leftovers) EXPECT_EQ(Exists(name + ext), c.held) << ext;
    for (const char* ext : mine) EXPECT_EQ(Read(name + ext), "mine") << ext;
    EXPECT_EQ(Read(folder + "/notes.new"), "mine");
  }
  // A marker left with its new files: they are put in place, not removed.
  for (const char* ext : leftovers) ::unlink((name + ext).c_str());
  Write(name + ".dat.new", "new data");
  Write(name + ".idx.new", "new index");
  Write(name + ".swap", "");
  FinishPairSwap(name);
  EXPECT_EQ(Read(name + ".dat"), "new data");
  EXPECT_EQ(Read(name + ".idx"), "new index");
  EXPECT_FALSE(Exists(name + ".swap"));

  for (const char* ext : mine) ::unlink((name + ext).c_str());
  ::unlink((folder + "/notes.new").c_str());
  EXPECT_EQ(::rmdir(folder.c_str()), 0);
}

}  // namespace

}  // namespace store
