// Decoding the tone messages and drawing random tones, without an interface.
#include "midi/juno.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "midi/juno_test_support.h"
#include "midi/session_state.h"

namespace midi {

namespace {

using namespace juno_test;

// Each test starts from a default session state, an empty panel record and a patch of known
// filler. The session and the panel hooks are global, so without this reset a test would see what
// the one before it left. Tests that loop over several messages call SetUp themselves at the top
// of each round for the same reason.
class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessionState = SessionState{};
    g_panel = PanelCalls{};
    SetJunoDisplay(RecordingDisplay());
    // No byte of ToneBytes is 0x55, so a tone byte that was not written shows up in the
    // comparison.
    std::memset(patch_, 0x55, sizeof patch_);
  }
  void TearDown() override { SetJunoDisplay(JunoDisplay{}); }

  // Holds only straight after SetUp: it compares with the filler and the default session values,
  // not with a saved copy.
  void ExpectUntouched() {
    for (uint8_t b : patch_) EXPECT_EQ(b, 0x55);
    EXPECT_EQ(sessionState.messageType, 0x30);
    EXPECT_EQ(sessionState.channel, 0);
    EXPECT_EQ(sessionState.patchNumber, 0);
    EXPECT_EQ(sessionState.patchValid, 0);
    EXPECT_TRUE(g_panel.tones.empty());
    EXPECT_TRUE(g_panel.parameters.empty());
  }

  PatchData patch_;
};

TEST_F(DecodeTest, DumpsFillTheWholeToneAndRedrawThePanel) {
  for (uint8_t type : {0x30, 0x31}) {
    SCOPED_TRACE(type);
    // Without this the second round would find two recorded tones and a patch already filled by
    // the first.
    SetUp();
    auto buffer = InBuffer(Dump(type, 0x00, 0x25));
    EXPECT_EQ(DecodeToneMessage(buffer.data(), patch_), type);
    EXPECT_EQ(sessionState.messageType, type);
    EXPECT_EQ(sessionState.channel, 0);
    EXPECT_EQ(sessionState.patchNumber, 0x25);
    EXPECT_EQ(sessionState.patchValid, 1);
    EXPECT_EQ(std::vector<uint8_t>(patch_, patch_ + 18), ToneBytes());
    ASSERT_EQ(g_panel.tones.size(), 1u);
    EXPECT_EQ(g_panel.tones[0].type, type);
    EXPECT_EQ(g_panel.tones[0].patchNumber, 0x25);
    EXPECT_EQ(g_panel.tones[0].data, ToneBytes());
    EXPECT_TRUE(g_panel.parameters.empty());
  }
}

TEST_F(DecodeTest, ParameterChangeSetsOneByteAndLeavesPatchValid) {
  auto buffer = InBuffer({0xF0, 0x41, 0x32, 0x03, 0x05, 0x40, 0xF7});
  EXPECT_EQ(DecodeToneMessage(buffer.data(), patch_), 0x32);
  EXPECT_EQ(sessionState.messageType, 0x32);
  EXPECT_EQ(sessionState.channel, 3);
  EXPECT_EQ(sessionState.patchNumber, 5);
  // One byte does not make a whole tone, so the flag keeps the 0 it had from SetUp.
  EXPECT_EQ(sessionState.patchValid, 0);
  for (int i = 0; i < 18; ++i) EXPECT_EQ(patch_[i], i == 5 ? 0x40 : 0x55) << i;
  ASSERT_EQ(g_panel.parameters.size(), 1u);
  EXPECT_EQ(g_panel.parameters[0], std::make_pair(5, uint8_t{0x40}));
  EXPECT_TRUE(g_panel.tones.empty());
}

// A tone is bytes 0 to 17, so 17 is the last parameter that may be stored and 18 the first that
// must not be.
TEST_F(DecodeTest, ParameterNumbersAtAndPastTheEndOfTheTone) {
  struct Case {
    uint8_t parameter;
    int changedByte;  // -1: none
  };
  for (Case c : {Case{16, 16}, Case{17, 17}, Case{18, -1}, Case{0x7F, -1}}) {
    SCOPED_TRACE(int{c.parameter});
    SetUp();
    auto buffer = InBuffer({0xF0, 0x41, 0x32, 0x00, c.parameter, 0x0A, 0xF7});
    DecodeToneMessage(buffer.data(), patch_);
    for (int i = 0; i < 18; ++i) EXPECT_EQ(patch_[i], i == c.changedByte ? 0x0A : 0x55) << i;
    // The panel still hears of it (it shows the modified mark).
    ASSERT_EQ(g_panel.parameters.size(), 1u);
    EXPECT_EQ(sessionState.patchNumber, c.parameter);
  }
}

// In the channel case, masking 0x13 to its low four bits would wrongly accept it as channel 3.
TEST_F(DecodeTest, OtherMessagesChangeNothing) {
  std::vector<uint8_t> cutDump = {0xF0, 0x41, 0x30, 0x00, 0x25, 0x10, 0x20, 0xF7};
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
  } cases[] = {
      {"another maker", [] { auto m = Dump(0x30, 0, 0x25); m[1] = 0x43; return m; }()},
      {"another Roland message", Dump(0x35, 0, 0x25)},
      {"channel byte above 15", Dump(0x30, 0x13, 0x25)},
      {"dump cut short", cutDump},
      {"parameter change cut short", {0xF0, 0x41, 0x32, 0x03, 0x05, 0xF7}},
      {"a lone end byte", {0xF7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // The filler 0x11 looks like valid data: a decoder that ran past the early 0xF7 of a cut
    // message would store it and fail the 0x55 check.
    auto buffer = InBuffer(c.message, 0x11);
    EXPECT_EQ(DecodeToneMessage(buffer.data(), patch_), 0);
    ExpectUntouched();
  }
}

TEST_F(DecodeTest, NothingIsDrawnWithoutHooks) {
  SetJunoDisplay(JunoDisplay{});
  auto dump = InBuffer(Dump(0x30, 2, 7));
  DecodeToneMessage(dump.data(), patch_);
  auto change = InBuffer({0xF0, 0x41, 0x32, 0x02, 0x01, 0x33, 0xF7});
  DecodeToneMessage(change.data(), patch_);
  EXPECT_EQ(patch_[0], ToneBytes()[0]);
  // The dump had put 0x15 here; the parameter change that followed replaced it.
  EXPECT_EQ(patch_[1], 0x33);
  EXPECT_EQ(sessionState.channel, 2);
}

TEST(RandomTest, ClassicGeneratorSequence) {
  SeedRandom(1);
  std::vector<int> got;
  for (int i = 0; i < 5; ++i) got.push_back(NextRandom());
  // For seed 1 the first step gives 1 * 1103515245 + 12345 = 1103527590, and its bits 16 to 30 are
  // 16838.
  EXPECT_EQ(got, (std::vector<int>{16838, 5758, 10113, 17515, 31051}));
  SeedRandom(1);
  EXPECT_EQ(NextRandom(), 16838);  // seeding starts the sequence again
}

TEST(JumbleTest, EveryRandomToneIsWellFormed) {
  SeedRandom(12345);
  constexpr int kDraws = 30000;
  int rangeBit[3] = {0, 0, 0};
  int waveBits[4] = {0, 0, 0, 0};
  for (int n = 0; n < kDraws; ++n) {
    PatchData tone;
    // A byte that JumbleToneBytes left out would keep bit 7 set, which no MIDI data byte may have.
    std::memset(tone, 0xFF, sizeof tone);
    JumbleToneBytes(tone);
    ASSERT_TRUE(tone::WellFormed(tone)) << "draw " << n;
    int range = tone[16] & 0x07;
    // Range values 1, 2 and 4 go to slots 0, 1 and 2.
    rangeBit[range == 1 ? 0 : range == 2 ? 1 : 2]++;
    for (int b = 0; b < 4; ++b) waveBits[b] += (tone[16] >> (3 + b)) & 1;
  }
  for (int count : rangeBit) {
    // An even split is 10000 each; 9000 to 11100 is allowed. The fixed seed makes the counts the
    // same on every run.
    EXPECT_GT(count, kDraws * 30 / 100);
    EXPECT_LT(count, kDraws * 37 / 100);
  }
  for (int count : waveBits) {  // bits 3-6 each set about half the time
    EXPECT_GT(count, kDraws * 45 / 100);
    EXPECT_LT(count, kDraws * 55 / 100);
  }
}

TEST(JumbleTest, DrawsInTheFixedOrder) {
  // Sixteen sliders, the waveform and chorus bits, the range, byte 17.
  SeedRandom(777);
  std::vector<int> r;
  // Nineteen draws: 16 + 1 + 1 + 1. Seeding again replays them, so an added, dropped or reordered
  // draw shifts the values and fails here.
  for (int i = 0; i < 19; ++i) r.push_back(NextRandom());
  SeedRandom(777);
  PatchData tone;
  JumbleToneBytes(tone);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(tone[i], r[i] % 128) << i;
  // 0x78 keeps bits 3 to 6 of one draw; the next sets one of bits 0 to 2, so a remainder of 2
  // gives 4.
  EXPECT_EQ(tone[16], (r[16] & 0x78) | (1 << (r[17] % 3)));
  EXPECT_EQ(tone[17], r[18] % 32);
}

}  // namespace

}  // namespace midi
