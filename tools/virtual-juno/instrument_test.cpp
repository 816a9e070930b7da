/*
 * Drives the instrument by direct calls, by raw MIDI bytes given to Receive and by script lines
 * given to RunLine, then checks three things: what the output callback collected, what Show
 * reports and what the returned texts say. Several tests feed the same 24-byte dump: five header
 * bytes, the 18 tone bytes 1 to 16, 0x02 and 0x00, and 0xF7. The fourth byte is the channel and
 * the fifth the patch. StartupMemories serves as the reference copy, which works because one test
 * requires it to give the same tones on each call.
 */
#include "tools/virtual-juno/instrument.h"
#include "tools/virtual-juno/script.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace vj {
namespace {

TEST(PatchNameTest, NamesAndNumbers) {
  struct Case {
    const char* name;
    int number;
  };
  // The cases sit on the carries of the numbering: A18 to A21 goes from 7 to 8, and A88 to B11
  // from 63 to 64. B12 is 64 + 0 * 8 + 1 = 65.
  for (const Case& c : {Case{"A11", 0}, Case{"A18", 7}, Case{"A21", 8}, Case{"A88", 63},
                        Case{"B11", 64}, Case{"B12", 65}, Case{"B88", 127}}) {
    EXPECT_EQ(PatchName(c.number), c.name);
    // Starting from -1 exposes a parser that returns true without storing a number, even for A11,
    // whose number is 0.
    int n = -1;
    EXPECT_TRUE(ParsePatchName(c.name, &n));
    EXPECT_EQ(n, c.number);
  }
  int n;
  // Wrong lengths, a group past B, digits 0 and 9 just outside 1 to 8, and the letter in the wrong
  // place.
  for (const char* bad : {"", "A1", "A111", "C11", "A01", "A19", "A91", "11A"})
    EXPECT_FALSE(ParsePatchName(bad, &n)) << bad;
  EXPECT_TRUE(ParsePatchName("b88", &n));
  EXPECT_EQ(n, 127);
}

TEST(MemoriesTest, StartupTonesAreWellFormedAndAllDifferent) {
  Memories m = StartupMemories();
  // A set drops equal tones, so it keeps the full size only if no two memories match.
  std::set<Tone> distinct(m.begin(), m.end());
  EXPECT_EQ(distinct.size(), m.size());
  std::set<int> ranges;
  for (const Tone& t : m) {
    EXPECT_TRUE(WellFormed(t));
    // The low three bits of byte 16 are the range bits; the check below wants each of the three
    // ranges in use somewhere.
    ranges.insert(t[16] & 7);
  }
  EXPECT_EQ(ranges, (std::set<int>{1, 2, 4}));
  EXPECT_EQ(StartupMemories(), m);  // the same on every run
}

TEST(MemoriesTest, WellFormedRules) {
  // All bytes start at zero, and each later failure breaks one rule only: the byte broken before
  // is put right first, so a false result can only come from the rule under test.
  Tone t{};
  EXPECT_FALSE(WellFormed(t));  // no range bit
  t[16] = 0x02;
  EXPECT_TRUE(WellFormed(t));
  t[16] = 0x03;
  EXPECT_FALSE(WellFormed(t));  // two range bits
  t[16] = 0x04;
  t[17] = 32;
  EXPECT_FALSE(WellFormed(t));
  t[17] = 31;
  t[3] = 0x80;
  EXPECT_FALSE(WellFormed(t));
}

TEST(MemoriesTest, LoadSyxFailures) {
  Memories m = StartupMemories();
  std::string error;
  EXPECT_EQ(LoadSyx("/nonexistent/x.syx", &m, &error), -1);
  EXPECT_NE(error.find("/nonexistent/x.syx"), std::string::npos);
  std::string path = "/tmp/vj-empty-" + std::to_string(getpid()) + ".syx";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before LoadSyx opens it.
  std::ofstream(path) << "not a dump";
  EXPECT_EQ(LoadSyx(path, &m, &error), -1);
  EXPECT_NE(error.find("no patch dump"), std::string::npos);
  // A failed load must leave the caller's memories as they were.
  EXPECT_EQ(m, StartupMemories());
  unlink(path.c_str());
  // Reading stops at the limit (a device such as /dev/zero never ends): a
  // longer file is refused even when it starts with a good dump.
  {
    Bytes big = {0xF0, 0x41, 0x30, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7,
                 8,    9,    10,   11,   12,   13, 14, 15, 16, 0x02, 0x00, 0xF7};
    // Pads the good dump with clock bytes to 1048577 bytes, one over the limit, so only the size
    // can be the reason for the refusal.
    big.resize(kMaxSyxSize + 1, 0xF8);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
  }
  EXPECT_EQ(LoadSyx(path, &m, &error), -1);
  EXPECT_NE(error.find("too large"), std::string::npos) << error;
  EXPECT_EQ(m, StartupMemories());
  unlink(path.c_str());
}

TEST(InstrumentTest, ReceiveIgnoresOtherChannelsAndWrongLengths) {
  std::vector<Bytes> sent;
  Instrument juno([&](const Bytes& b) { sent.push_back(b); });
  // Channel byte 0x01 means channel 2, while a new instrument is on channel 1 (byte 0x00).
  Bytes dump = {0xF0, 0x41, 0x30, 0x01, 0x00, 1,  2,  3,  4,  5,    6,    7,
                8,    9,    10,   11,   12,   13, 14, 15, 16, 0x02, 0x00, 0xF7};
  EXPECT_NE(juno.Receive(dump.data(), dump.size()).find("other channel, ignored"),
            std::string::npos);
  Tone before = juno.Show().tone;
  Bytes short_dump = {0xF0, 0x41, 0x30, 0x00, 0x00, 1, 2, 0xF7};
  EXPECT_NE(juno.Receive(short_dump.data(), short_dump.size()).find("wrong length"),
            std::string::npos);
  EXPECT_EQ(juno.Show().tone, before);
  Bytes other_maker = {0xF0, 0x43, 0x10, 0xF7};
  EXPECT_NE(juno.Receive(other_maker.data(), other_maker.size()).find("not for this instrument"),
            std::string::npos);
  // Program change on channel 1; 0x41 is 65, which is B12.
  Bytes program = {0xC0, 0x41};
  EXPECT_NE(juno.Receive(program.data(), program.size()).find("selects B12"), std::string::npos);
  EXPECT_EQ(juno.Show().patch, 65);
  EXPECT_TRUE(sent.empty());  // receiving never answers
}

TEST(InstrumentTest, WriteStoresThePanelsToneSilentlyAndSelectShowsIt) {
  std::vector<Bytes> sent;
  Instrument juno([&](const Bytes& b) { sent.push_back(b); });
  Bytes dump = {0xF0, 0x41, 0x30, 0x00, 0x00, 1,  2,  3,  4,  5,    6,    7,
                8,    9,    10,   11,   12,   13, 14, 15, 16, 0x02, 0x00, 0xF7};
  juno.Receive(dump.data(), dump.size());
  Tone received = juno.Show().tone;
  Memories before = StartupMemories();
  // If memory 27 already held this tone, the final comparison would pass without anything having
  // been stored.
  ASSERT_NE(before[27], received);
  std::string error;
  // A44 is 3 * 8 + 3 = 27.
  ASSERT_EQ(RunLine(juno, "write A44", &error, [](int) {}), LineResult::kDone) << error;
  EXPECT_TRUE(sent.empty());  // writing sends nothing
  EXPECT_EQ(juno.Show().patch, 27);
  // Selecting another patch first replaces the panel's tone, so the dump sent for 27 has to come
  // from the memory.
  juno.Select(0);
  juno.Select(27);
  ASSERT_EQ(sent.size(), 2u);
  Bytes expected = dump;
  expected[4] = 27;
  EXPECT_EQ(sent[1], expected);
  EXPECT_EQ(RunLine(juno, "write C11", &error, [](int) {}), LineResult::kError);
}

// A merged clock puts a real-time byte inside every message; without it
// the same action sends the message as it is.
TEST(InstrumentTest, AMergedClockStandsInsideEveryMessage) {
  std::vector<Bytes> sent;
  Instrument juno([&](const Bytes& b) { sent.push_back(b); });
  std::string error;
  // Sent without the clock, this dump is the reference for the merged one.
  juno.Select(5);
  ASSERT_EQ(RunLine(juno, "clock on", &error, [](int) {}), LineResult::kDone) << error;
  juno.Select(5);
  juno.MoveControl(3, 0x40);
  ASSERT_EQ(RunLine(juno, "clock off", &error, [](int) {}), LineResult::kDone) << error;
  juno.MoveControl(3, 0x41);
  EXPECT_EQ(RunLine(juno, "clock maybe", &error, [](int) {}), LineResult::kError);
  // Two selections and two slider moves; the clock lines themselves send nothing.
  ASSERT_EQ(sent.size(), 4u);
  Bytes dump = sent[0];
  // Rebuilds the expected message by hand: three bytes, a clock, the rest up to the last byte, a
  // clock, then 0xF7. The 24 bytes become 26.
  Bytes merged(dump.begin(), dump.begin() + 3);
  merged.push_back(0xF8);
  merged.insert(merged.end(), dump.begin() + 3, dump.end() - 1);
  merged.insert(merged.end(), {0xF8, 0xF7});
  EXPECT_EQ(sent[1], merged);
  EXPECT_EQ(sent[2], (Bytes{0xF0, 0x41, 0x32, 0xF8, 0x00, 0x03, 0x40, 0xF8, 0xF7}));
  EXPECT_EQ(sent[3], (Bytes{0xF0, 0x41, 0x32, 0x00, 0x03, 0x41, 0xF7}));
}

// A script can read back the panel's tone: parameter messages move it, and
// `tone` prints its 18 bytes as they then stand.
TEST(Script, ToneLinePrintsThePanelAfterParameterMessages) {
  Instrument juno([](const Bytes&) {});
  Bytes dump = {0xF0, 0x41, 0x30, 0x00, 0x00, 1,  2,  3,  4,  5,    6,    7,
                8,    9,    10,   11,   12,   13, 14, 15, 16, 0x02, 0x00, 0xF7};
  juno.Receive(dump.data(), dump.size());
  // Changes slider 3 and both switch bytes, so the printed line must differ from the dump in just
  // those three places, such as 7F where 04 stood.
  for (Bytes change : {Bytes{0xF0, 0x41, 0x32, 0x00, 3, 0x7F, 0xF7}, Bytes{0xF0, 0x41, 0x32, 0x00, 16, 0x31, 0xF7},
                       Bytes{0xF0, 0x41, 0x32, 0x00, 17, 0x1D, 0xF7}})
    juno.Receive(change.data(), change.size());
  std::string error;
  std::vector<std::string> said;
  ASSERT_EQ(RunLine(juno, "tone", &error, [](int) {}, [&](const std::string& s) { said.push_back(s); }),
            LineResult::kDone)
      << error;
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "tone 01 02 03 7F 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 31 1D");
  EXPECT_EQ(RunLine(juno, "tone 1", &error, [](int) {}), LineResult::kError);
}

}  // namespace
}  // namespace vj
