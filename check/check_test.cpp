/*
 * Builds ISAM pairs from a small description, damages some of them, and compares what the checker
 * reports with the expected text, counts and exit status. Most tests stay in memory: a Layout goes
 * through Build to become a Pair of byte images, which CheckImages or DumpImages then reads. The
 * program tests write the same pairs to a temporary folder and call RunIsamcheck, so that files,
 * output streams and exit status are covered too. Many expected messages quote node and record
 * numbers, so they depend on the numbering that CleanLayout hands out.
 */
#include "check/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "check/pair_fixture.h"

namespace isamcheck {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace isamcheck::testing;

// Puts the problems one to a line, so that a failed expectation shows the whole list.
std::string Joined(const CheckResult& r) {
  std::string s;
  for (const std::string& line : r.problems) s += line + "\n";
  return s;
}

// Nodes are numbered from 1 and take 512 bytes each, so node 10 starts at byte 4608. The number
// must lie within the image, as nothing checks it here, and the pointer must not be kept across a
// resize of p.idx.
uint8_t* NodeAt(Pair& p, uint32_t n) { return p.idx.data() + size_t(n - 1) * 512; }

// The counts fix the fixture's shape for the other tests: of six record slots five are stored and
// record 3 is free, and the nine nodes include the dictionary, the key descriptions and the free
// lists.
TEST(CheckClean, FixturePairHasNoProblems) {
  Pair p = Build(CleanLayout());
  CheckResult r = CheckImages("P", p.idx, p.dat);
  EXPECT_THAT(r.problems, IsEmpty()) << Joined(r);
  EXPECT_EQ(r.indexes, 2u);
  EXPECT_EQ(r.storedRecords, 5u);
  EXPECT_EQ(r.nodes, 9u);
  EXPECT_EQ(SummaryLine("P", r), "P: no problems found (2 indexes, 5 records, 9 nodes)");
}

TEST(CheckClean, NewEmptyFileHasNoProblems) {
  Layout l;
  l.lastNode = 4;
  l.keys = {KeySpec{0, 18, 0, 3}, KeySpec{79, 11, 1, 4}};
  // Each index keeps a root even with no records, here a leaf without entries. An empty node is a
  // problem only below a root, as the "empty non-root node" case of the damage table shows.
  l.trees[3] = TreeNode{0, 0, {}};
  l.trees[4] = TreeNode{1, 0, {}};
  Pair p = Build(l);
  // Four nodes of 512 bytes; without records the data file has no block at all.
  EXPECT_EQ(p.idx.size(), 2048u);
  EXPECT_TRUE(p.dat.empty());
  CheckResult r = CheckImages("P", p.idx, p.dat);
  EXPECT_THAT(r.problems, IsEmpty()) << Joined(r);
}

// An index with every compression flag: shared leading bytes, trailing
// blanks and keys equal to the previous one all left out of the entries.
Layout CompressedLayout() {
  // Slot i holds record i + 1. Slot 2, which is record 3, is left alone because the fixture has it
  // on the record free list. Records 1, 4 and 6 get the same description, so the new index has
  // both repeated keys and long runs of trailing blanks to leave out.
  Layout l = CleanLayout();
  l.slots[0] = PatchRecord(0x30, "Warm      ", "Piano");
  l.slots[1] = PatchRecord(0x10, "Warm pad  ", "Bass");
  l.slots[3] = PatchRecord(0x50, "Warm      ", "Piano");
  l.slots[4] = PatchRecord(0x20, "Bright    ", "Organ");
  l.slots[5] = PatchRecord(0x40, "Warm      ", "Piano");
  // The third index covers the 10 description bytes at offset 18 and has its root in node 10, so
  // lastNode must grow to 10 with it or the root would be out of range.
  l.keys.push_back(KeySpec{18, 10, 1 | 2 | 4 | 8, 10});
  l.lastNode = 10;
  // Keys 0x20 0x10 0x30 0x40 0x50 in the primary index stay as they were.
  std::vector<TreeEntry> primary = SortedEntries(l, 0);
  // The trees hold copies of the keys, so the entries are made again after the slots have changed.
  // The five sorted primary entries are split three and two over leaves 5 and 6.
  l.trees[5].entries = {primary[0], primary[1], primary[2]};
  l.trees[6].entries = {primary[3], primary[4]};
  // Each root entry carries the highest key of its child, followed by the child's node number: the
  // third key for leaf 5 and the fifth for leaf 6. A lower key here would put the child's last
  // entry outside its parent's range.
  l.trees[3].entries = {{primary[2].key, 0, 5}, {primary[4].key, 0, 6}};
  l.trees[4].entries = SortedEntries(l, 1);
  // The first number of a TreeNode is the index it belongs to, counted from 0, and the second its
  // level, 0 for a leaf.
  l.trees[10] = TreeNode{2, 0, SortedEntries(l, 2)};
  return l;
}

// Checks first that the entries really take less room, since a fixture that left nothing out would
// pass without the decoding being tried.
TEST(CheckClean, CompressedIndexIsDecoded) {
  Layout l = CompressedLayout();
  Pair p = Build(l);
  // The fixture really compressed: five 16-byte entries would take 80 bytes.
  EXPECT_LT(size_t(NodeAt(p, 10)[1]) - 2, 60u);
  CheckResult r = CheckImages("P", p.idx, p.dat);
  EXPECT_THAT(r.problems, IsEmpty()) << Joined(r);
  EXPECT_EQ(r.indexes, 3u);
}

TEST(CheckCompressed, DamagedCountsAreReported) {
  // The first entry of the compressed node starts with its leading count.
  Pair p = Build(CompressedLayout());
  // Bytes 0 and 1 are the used count, so the first entry starts at byte 2. It has no entry before
  // it to share bytes with, so any leading count but 0 is wrong there.
  NodeAt(p, 10)[2] = 3;
  CheckResult r = CheckImages("P", p.idx, p.dat);
  EXPECT_THAT(r.problems, Contains(HasSubstr("P.idx: node 10: entry 1 shares 3 leading bytes")));

  // Built afresh, so that the damaged leading count does not hide the trailing one.
  p = Build(CompressedLayout());
  // The trailing count follows the leading one; 200 is far more than the 10 bytes of the key.
  NodeAt(p, 10)[3] = 200;  // trailing blanks beyond the key
  r = CheckImages("P", p.idx, p.dat);
  EXPECT_THAT(r.problems, Contains(HasSubstr("node 10: entry 1 leaves out")));
}

// One way to break the clean pair. A logical change is made to the Layout, so Build still writes
// well-formed nodes around it and only the meaning is wrong. A raw change hits the finished bytes,
// for faults that a Layout cannot express, such as a wrong mark or a cut file.
struct Damage {
  const char* name;
  std::function<void(Layout&)> logical;  // applied before the pair is laid out
  std::function<void(Pair&)> raw;        // applied to the bytes afterwards
  const char* expected;                  // a substring of one problem line
};

// The cases rely on the clean layout's numbering: nodes 1 and 2 hold the dictionary and the key
// descriptions, node 3 is the root of index 1 over leaves 5 and 6, node 4 is the whole of index 2,
// node 7 holds the node free list and node 9 the record free list. A change to that layout means
// going through the expected texts here.
std::vector<Damage> Damages() {
  // Fillers for the stage a case does not use, as calling an empty std::function would throw.
  auto none = [](Layout&) {};
  auto noBytes = [](Pair&) {};
  // Worked numbers for the raw cases: leaf 5 holds three entries of 22 bytes, 66 in all, so a used
  // count raised by 5 gives 71. A slot is 91 bytes, the record and one more, so record 2 starts at
  // offset 91 and record 3 at 182. Six slots end at 546: a file cut to 512 bytes holds only five
  // whole ones (455), and offset 700 lies after the last. Levels are judged from the root down, so
  // a root set to level 2 is reported at its child, node 5.
  return {
      {"keys out of order",
       [](Layout& l) { std::swap(l.trees[5].entries[0], l.trees[5].entries[1]); }, noBytes,
       "P.idx: node 5: keys out of order at entry 2"},
      {"duplicate number repeated",
       [](Layout& l) {
         // Entries with equal keys are told apart by their duplicate number alone, so setting all
         // of them to 0 makes two entries of the same instrument identical.
         for (TreeEntry& e : l.trees[4].entries) e.dup = 0;
       },
       noBytes, "P.idx: node 4: duplicate number repeated at entry"},
      {"leaf at level 1", [](Layout& l) { l.trees[6].level = 1; }, noBytes,
       "P.idx: node 6: level 1, expected 0"},
      {"root level too high", [](Layout& l) { l.trees[3].level = 2; }, noBytes,
       "P.idx: node 5: level 0, expected 1"},
      {"record not indexed",
       [](Layout& l) { l.trees[4].entries.erase(l.trees[4].entries.begin() + 1); }, noBytes,
       "is not in the index"},
      {"entry to an empty slot", [](Layout& l) { l.trees[4].entries[0].pointer = 3; }, noBytes,
       "points to record 3, whose slot is not stored"},
      {"entry beyond the last record", [](Layout& l) { l.trees[5].entries[0].pointer = 7; },
       noBytes, "P.idx: node 5: entry 1 points to record 7, out of range (1 to 6)"},
      {"record indexed twice",
       [](Layout& l) { l.trees[5].entries[1].pointer = l.trees[5].entries[0].pointer; }, noBytes,
       "is indexed twice"},
      {"key does not match its record", none,
       [](Pair& p) { p.dat[91 * 1 + 5] ^= 1; },  // a tone byte of record 2
       "key does not match record 2"},
      {"entry outside its parent's range",
       [](Layout& l) { l.trees[3].entries[0].key = l.trees[5].entries[1].key; }, noBytes,
       "P.idx: node 5: entry 3 sorts after the range its parent gives"},
      {"leaked node", [](Layout& l) { l.lastNode = 10; }, noBytes,
       "P.idx: node 10: leaked: neither in use nor free"},
      {"node both free and in a tree", [](Layout& l) { l.freeNodes[7].values.push_back(6); },
       noBytes, "P.idx: node 6: used twice (in index 1 and in the node free list)"},
      {"node free twice", [](Layout& l) { l.freeNodes[7].values.push_back(8); }, noBytes,
       "P.idx: node 8: reached twice in the node free list"},
      {"cycle in a tree", [](Layout& l) { l.trees[3].entries[1].pointer = 3; }, noBytes,
       "P.idx: node 3: reached twice in index 1"},
      {"two trees share a node", [](Layout& l) { l.keys[1].root = 6; }, noBytes,
       "P.idx: node 6: used twice (in index 2 and in index 1)"},
      {"duplicate free record", [](Layout& l) { l.freeNodes[9].values.push_back(3); }, noBytes,
       "P.idx: node 9: record 3 is on the record free list twice"},
      {"free record that is stored", [](Layout& l) { l.freeNodes[9].values.push_back(4); }, noBytes,
       "P.idx: node 9: free record 4 is stored"},
      {"free record out of range", [](Layout& l) { l.freeNodes[9].values.push_back(9); }, noBytes,
       "free record 9 out of range"},
      {"record number neither stored nor free", [](Layout& l) { l.freeNodes[9].values.clear(); },
       noBytes, "P.dat: record 3: neither stored nor on the record free list"},
      {"wrong free-list mark", none, [](Pair& p) { NodeAt(p, 9)[509] = 0xFE; },
       "P.idx: node 9: wrong marks for a record free-list node"},
      {"wrong used count, partial entry", none, [](Pair& p) { NodeAt(p, 5)[1] += 5; },
       "P.idx: node 5: content of 71 bytes is not a whole number of 22-byte entries"},
      {"used count too large", none, [](Pair& p) { Put16(NodeAt(p, 4), 600); },
       "P.idx: node 4: used count 600 out of bounds (2 to 509)"},
      {"nonzero byte after the content", none, [](Pair& p) { NodeAt(p, 4)[400] = 1; },
       "P.idx: node 4: nonzero byte after the content at offset 400"},
      {"nonzero byte in a key-description node", none, [](Pair& p) { NodeAt(p, 2)[300] = 9; },
       "P.idx: node 2: nonzero byte after the content at offset 300"},
      {"not a B-tree node", none, [](Pair& p) { NodeAt(p, 6)[509] = 0xFF; },
       "P.idx: node 6: not marked as a B-tree node"},
      {"empty non-root node", [](Layout& l) { l.trees[6].entries.clear(); }, noBytes,
       "P.idx: node 6: empty node in the tree"},
      {"bad validation bytes", none, [](Pair& p) { p.idx[1] = 0x54; },
       "P.idx: dictionary: bad validation bytes 0xFE 0x54"},
      {"bad format number", none, [](Pair& p) { p.idx[11] = 3; },
       "P.idx: dictionary: format number 3, expected 2"},
      {"bad constant", none, [](Pair& p) { p.idx[4] = 5; }, "P.idx: dictionary: byte 4 is 5"},
      {"index count", none, [](Pair& p) { p.idx[9] = 3; },
       "number of indexes 3 but 2 key descriptions found"},
      {"root out of range", [](Layout& l) { l.keys[1].root = 40; }, noBytes,
       "root node 40 out of range (2 to 9)"},
      {"key part outside the record", none, [](Pair& p) { Put16(NodeAt(p, 2) + 18 + 9, 85); },
       "lies outside the record of 90 bytes"},
      {"truncated index file", none, [](Pair& p) { p.idx.resize(3 * 512 + 100); },
       "P.idx: dictionary: last node number 9 but the file holds 3 whole nodes"},
      {"index file too short for the dictionary", none, [](Pair& p) { p.idx.resize(20); },
       "P.idx: file of 20 bytes is too short to hold the dictionary"},
      {"truncated data file", none, [](Pair& p) { p.dat.resize(512); },
       "P.dat: last record number 6 but the file holds 5 whole slots"},
      {"data file not whole blocks", none, [](Pair& p) { p.dat.resize(1000); },
       "P.dat: length 1000 is not a whole number of 512-byte blocks"},
      {"dirty empty slot", none, [](Pair& p) { p.dat[2 * 91 + 7] = 1; },
       "P.dat: record 3: slot is neither stored nor all zero"},
      {"bytes after the last slot", none, [](Pair& p) { p.dat[700] = 1; },
       "P.dat: nonzero byte at offset 700, after the slot of the last record number 6"},
      {"stored record past the last record number", [](Layout& l) { l.lastRecord = 5; }, noBytes,
       "after the slot of the last record number 5"},
  };
}

// Carries one row of the damage table to each test instance; it needs no state of its own.
class CheckDamage : public ::testing::TestWithParam<Damage> {};

// The order matters: the logical change must come before Build and the raw one after it. One fault
// may cause several problem lines, so the expected text has to be in one of them and the others
// are not looked at.
TEST_P(CheckDamage, IsReported) {
  const Damage& d = GetParam();
  Layout l = CleanLayout();
  d.logical(l);
  Pair p = Build(l);
  d.raw(p);
  CheckResult r = CheckImages("P", p.idx, p.dat);
  EXPECT_FALSE(r.Clean());
  EXPECT_THAT(r.problems, Contains(HasSubstr(d.expected))) << Joined(r);
  EXPECT_THAT(SummaryLine("P", r), HasSubstr("problem"));
}

INSTANTIATE_TEST_SUITE_P(Table, CheckDamage, ::testing::ValuesIn(Damages()),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // and they must differ from one another. Names in the table therefore
                           // have to stay distinct after the replacement: "leaf at level 1"
                           // becomes "leaf_at_level_1".
                           std::string name = info.param.name;
                           for (char& c : name) {
                             // The cast is needed because isalnum is undefined for negative char
                             // values.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// The first tone bytes 10, 20, 30, 40 and 50 belong to records 2, 5, 1, 6 and 4, so the expected
// order differs from the order of the slots. Record 4 has a control byte and quotes in its
// description, to show both kinds of escape.
TEST(CheckDump, ListsRecordsInPrimaryKeyOrderWithTextsEscaped) {
  Pair p = Build(CleanLayout());
  std::vector<std::string> lines = DumpImages("P", p.idx, p.dat);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "2 101112131415161718191A1B1C1D1E1F2021 \"Round bass\" \"Bass\"");
  EXPECT_THAT(lines[1], ::testing::StartsWith("5 2021"));
  EXPECT_THAT(lines[2], ::testing::StartsWith("1 3031"));
  EXPECT_THAT(lines[3], ::testing::StartsWith("6 4041"));
  EXPECT_EQ(lines[4],
            "4 505152535455565758595A5B5C5D5E5F6061 \"Bell \\x01 tone \\\"x\\\"\" \"Piano\"");
}

// The smallest pair with one index: dictionary, key descriptions and a root leaf in node 3. Record
// 2 begins with 01 and so is listed before record 1, which begins with DE.
TEST(CheckDump, OtherRecordLengthsAreHex) {
  Layout l;
  l.recordLength = 4;
  l.slots = {Bytes{0xDE, 0xAD, 0xBE, 0xEF}, Bytes{0x01, 0x02, 0x03, 0x04}};
  l.lastRecord = 2;
  l.lastNode = 3;
  l.keys = {KeySpec{0, 4, 0, 3}};
  l.trees[3] = TreeNode{0, 0, SortedEntries(l, 0)};
  Pair p = Build(l);
  EXPECT_THAT(CheckImages("Q", p.idx, p.dat).problems, IsEmpty());
  EXPECT_THAT(DumpImages("Q", p.idx, p.dat), ElementsAre("2 01020304", "1 DEADBEEF"));
}

// Random byte flips and truncations of clean pairs: the checker may report
// anything but must neither crash, hang nor read outside the images (the
// sanitizer build catches the last).
TEST(CheckFuzz, DamagedPairsNeverCrash) {
  // The seed is fixed, so a failing run can be repeated.
  std::mt19937 rng(20261222);
  const Pair clean[] = {Build(CleanLayout()), Build(CompressedLayout())};
  size_t reported = 0;
  for (int run = 0; run < 4000; ++run) {
    // A fresh copy each time, since damage must not pile up from run to run; even runs take the
    // plain pair, odd ones the compressed.
    Pair p = clean[run % 2];
    int flips = 1 + int(rng() % 8);
    for (int i = 0; i < flips; ++i) {
      // About a quarter of the changes go to the data file. The test for an empty image keeps the
      // modulo below from dividing by zero; the index image is still whole here because the
      // cutting comes after the flips.
      Bytes& target = (rng() % 4 == 0 && !p.dat.empty()) ? p.dat : p.idx;
      size_t at = rng() % target.size();
      // Bias the damage towards the dictionary and the first nodes, where
      // every byte matters.
      if (&target == &p.idx && rng() % 2 == 0) at = rng() % std::min<size_t>(target.size(), 1200);
      // One time in three the byte is replaced by a random one, which may happen to be the same;
      // otherwise exactly one bit is turned over, so that near-valid values are tried as well.
      target[at] = (rng() % 3 == 0) ? uint8_t(rng()) : uint8_t(target[at] ^ (1u << (rng() % 8)));
    }
    // One run in eight cuts the file. The + 1 lets the new length be anything from 0 to the full
    // size, so an empty file is tried too.
    if (rng() % 8 == 0) p.idx.resize(rng() % (p.idx.size() + 1));
    if (rng() % 8 == 0) p.dat.resize(rng() % (p.dat.size() + 1));
    CheckResult r = CheckImages("F", p.idx, p.dat);
    if (!r.Clean()) ++reported;
    // The dump follows the damaged first index on its own account, so it gets the same images; its
    // lines are not looked at.
    DumpImages("F", p.idx, p.dat);
  }
  // Almost every damage is visible; a flip inside a stale free-list area or
  // in the change counter is not.
  EXPECT_GT(reported, 3000u);
}

// Runs the command line inside the test process, with string streams in place of the terminal.
// SetUp makes the folder and the base name, a test puts files there with Write, and Run returns
// the exit status.
class CheckProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number and the test name keep tests that run at the same time out of each
    // other's folders.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("isamcheck_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    base_ = (dir_ / "DadoZado").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const Pair& p) {
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before the checker opens it.
    std::ofstream(base_ + ".idx", std::ios::binary)
        .write(reinterpret_cast<const char*>(p.idx.data()), std::streamsize(p.idx.size()));
    std::ofstream(base_ + ".dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(p.dat.data()), std::streamsize(p.dat.size()));
  }
  int Run(std::vector<std::string> args) {
    // Cleared first, so that out_ and err_ hold the text of the latest call only.
    out_.str("");
    err_.str("");
    return RunIsamcheck(args, out_, err_);
  }
  std::filesystem::path dir_;
  std::string base_;
  std::ostringstream out_, err_;
};

TEST_F(CheckProgram, CleanPairExitsZeroWithSummary) {
  Write(Build(CleanLayout()));
  EXPECT_EQ(Run({base_}), 0);
  EXPECT_EQ(out_.str(), base_ + ": no problems found (2 indexes, 5 records, 9 nodes)\n");
}

// Raising lastNode to 10 adds a node that no tree and no free list names. That is a single fault,
// so the output can be compared whole: one problem line, then the summary, which counts 10 nodes.
TEST_F(CheckProgram, ProblemsExitOneWithOneLineEach) {
  Layout l = CleanLayout();
  l.lastNode = 10;
  Write(Build(l));
  EXPECT_EQ(Run({base_}), 1);
  EXPECT_EQ(out_.str(), base_ + ".idx: node 10: leaked: neither in use nor free\n" + base_ +
                            ": 1 problem found (2 indexes, 5 records, 10 nodes)\n");
}

TEST_F(CheckProgram, DumpExitsZero) {
  Write(Build(CleanLayout()));
  EXPECT_EQ(Run({"--dump", base_}), 0);
  EXPECT_THAT(out_.str(), AllOf(::testing::StartsWith("2 1011"), HasSubstr("\n4 5051")));
  EXPECT_EQ(err_.str(), "");
}

// The exit status stays 0 and the hint goes to the error stream, so the standard output holds
// nothing but records and can be passed on as it is.
TEST_F(CheckProgram, DumpOfDamagedPairPointsToTheCheck) {
  Layout l = CleanLayout();
  l.lastNode = 10;
  Write(Build(l));
  EXPECT_EQ(Run({"--dump", base_}), 0);
  EXPECT_THAT(out_.str(), ::testing::StartsWith("2 1011"));
  EXPECT_EQ(err_.str(), base_ + ": 1 problem found (2 indexes, 5 records, 10 nodes); run isamcheck " +
                            base_ + " for the list\n");
}

TEST_F(CheckProgram, FolderOrFifoInPlaceOfAFileIsRefusedAtOnce) {
  // A FIFO must not leave the checker waiting for a writer, and a folder is
  // not "too large".
  Write(Build(CleanLayout()));
  std::filesystem::remove(base_ + ".idx");
  // The folder comes first and the FIFO second; the remove inside the loop clears the folder away,
  // without which mkfifo would fail because the name exists.
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "folder");
    std::filesystem::remove(base_ + ".idx");
    if (fifo)
      ASSERT_EQ(::mkfifo((base_ + ".idx").c_str(), 0600), 0);
    else
      std::filesystem::create_directory(base_ + ".idx");
    EXPECT_EQ(Run({base_}), 2);
    EXPECT_THAT(err_.str(), HasSubstr("cannot read " + base_ + ".idx: not a regular file"));
  }
}

// A restore or repair killed in the middle of its swap leaves the marker
// and what is left of the new pair under the .new names; the next open
// finishes the swap, so that is the pair checked. Here the pair in place is
// damaged and the new one clean, so each case shows which files were read.
TEST_F(CheckProgram, AnUnfinishedSwapIsCheckedAsTheNextOpenFinishesIt) {
  Layout damaged = CleanLayout();
  // One leaked node is enough to tell the pairs apart: exit status 1 means the old files were
  // read, 0 the new ones.
  damaged.lastNode = 10;
  const Pair old = Build(damaged), fresh = Build(CleanLayout());
  auto put = [&](const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  // The swap renames the data file before the index file, so an index already in place with the
  // data still waiting is not among the cases.
  struct Case {
    const char* what;
    bool marker;
    bool datRenamed, idxRenamed;  // which new file is in place already
    int status;
  } cases[] = {
      {"killed before the first rename", true, false, false, 0},
      {"killed between the renames", true, true, false, 0},
      {"killed before the marker went", true, true, true, 0},
      {"no marker: the new files are no swap's", false, false, false, 1},
  };
  const std::string note = base_ + ".swap: an unfinished swap of a new pair will be finished by the next open";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from an empty folder, as a file left by the case before could be read in
    // place of the right one.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // A renamed file is under its final name and has replaced the old one, so it has neither a
    // .new file nor an old one beside it.
    put(base_ + (c.datRenamed ? ".dat" : ".dat.new"), fresh.dat);
    put(base_ + (c.idxRenamed ? ".idx" : ".idx.new"), fresh.idx);
    if (!c.datRenamed) put(base_ + ".dat", old.dat);
    if (!c.idxRenamed) put(base_ + ".idx", old.idx);
    // The marker is an empty file: its being there is what counts.
    if (c.marker) put(base_ + ".swap", {});
    EXPECT_EQ(Run({base_}), c.status) << out_.str();
    // The note must appear exactly when there is a marker, also when both renames are already
    // done.
    EXPECT_EQ(out_.str().find(note) != std::string::npos, c.marker) << out_.str();
    if (c.status == 0) {
      EXPECT_THAT(out_.str(), HasSubstr(base_ + ": no problems found"));
    }
  }
}

// Both answers go to the standard output and need no BASE.
TEST_F(CheckProgram, HelpAndVersionExitZero) {
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_THAT(out_.str(), HasSubstr("usage: isamcheck [--dump] BASE"));
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(Run({"--version"}), 0);
  EXPECT_EQ(out_.str(), "isamcheck 1.1\n");
}

// The first four calls are wrong command lines: nothing given, an option without BASE, an unknown
// option, and two bases. The fifth is well formed but finds no files yet, and names the index
// file. Only then is a pair written and its data file removed, to reach the message for that one.
TEST_F(CheckProgram, UsageAndMissingFilesExitTwo) {
  EXPECT_EQ(Run({}), 2);
  EXPECT_THAT(err_.str(), HasSubstr("usage"));
  EXPECT_EQ(Run({"--dump"}), 2);
  EXPECT_EQ(Run({"--verbose", base_}), 2);
  EXPECT_EQ(Run({base_, base_}), 2);
  EXPECT_EQ(Run({base_}), 2);
  EXPECT_THAT(err_.str(), HasSubstr("cannot read " + base_ + ".idx"));
  Write(Build(CleanLayout()));
  std::filesystem::remove(base_ + ".dat");
  EXPECT_EQ(Run({"--dump", base_}), 2);
  EXPECT_THAT(err_.str(), HasSubstr("cannot read " + base_ + ".dat"));
}

}  // namespace
}  // namespace isamcheck
