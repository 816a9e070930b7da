#include "tone/distance.h"

#include <gtest/gtest.h>

#include <array>

#include "tone/tone.h"

namespace {

using Tone = std::array<uint8_t, 18>;

// A string pad as a factory might file it: range 8', sawtooth, chorus II.
Tone Base() {
  return {20, 40, 0, 30, 0, 70, 10, 30, 0, 60, 90, 60, 70, 100, 80, 20, 0x12, 0x10};
}

Tone With(int byte, uint8_t value) {
  Tone t = Base();
  t[byte] = value;
  return t;
}

// The kinds of pair in the order they must come: identical, one step on one
// slider, one switch apart, far.
TEST(Distance, PairsInTheOrderTheyAreHeard) {
  constexpr int kFar = -1;  // only checked to be far beyond the others
  struct Case {
    const char* what;
    Tone other;
    int steps;
  } cases[] = {
      {"identical", Base(), 0},
      {"the LFO delay one value up", With(1, 41), 1},
      {"the LFO delay eight values up: one step of a weight-1 slider", With(1, 48), 1},
      {"the cut-off one value up", With(5, 71), 1},
      {"the cut-off eight values up: three steps", With(5, 78), 3},
      {"the high-pass filter one position", With(17, 0x08), 3},
      {"chorus I instead of II", With(16, 0x52), 3},
      {"chorus off", With(16, 0x32), 6},
      {"the pulse added", With(16, 0x1A), 8},
      {"16' instead of 8'", With(16, 0x11), 12},
      {"far: another tone altogether",
       Tone{120, 0, 60, 100, 90, 10, 120, 100, 80, 0, 30, 0, 0, 0, 10, 100, 0x29, 0x07}, kFar},
  };
  int previous = -1;
  for (const Case& c : cases) {
    int d = tone::Distance(Base().data(), c.other.data());
    if (c.steps != kFar) {
      EXPECT_EQ(d, c.steps) << c.what;
    }
    EXPECT_GE(d, previous) << c.what << " came before a nearer pair";
    EXPECT_EQ(tone::Distance(c.other.data(), Base().data()), d) << c.what << ": not symmetric";
    previous = d;
  }
  EXPECT_GT(previous, 100) << "the far tone";
}

// The README's example: the cut-off 8 values up and chorus I instead of II.
TEST(Distance, TheReadmesExample) {
  Tone brighter = With(5, 0x4E);
  brighter[16] = 0x52;
  EXPECT_EQ(tone::Distance(Base().data(), brighter.data()), 6);
}

TEST(Distance, TheRangeCountsOctaves) {
  Tone sixteen = With(16, 0x11), four = With(16, 0x14);
  EXPECT_EQ(tone::Distance(sixteen.data(), four.data()), 20);
}

// Every differing byte costs a step, so tones within D steps differ in at
// most D bytes: what the near-duplicate blocking relies on. Bits that name
// no category count too.
TEST(Distance, EveryDifferentByteCostsAStep) {
  Tone chorusOffI = With(16, 0x72), chorusOffII = With(16, 0x32);  // mode unheard while off
  EXPECT_EQ(tone::Distance(chorusOffI.data(), chorusOffII.data()), 1);
  Tone sixteen = With(16, 0x11), sixteenAndEight = With(16, 0x13);  // the panel reads 16' in both
  EXPECT_EQ(tone::Distance(sixteen.data(), sixteenAndEight.data()), 1);
  for (int byte = 0; byte < 18; ++byte) {
    Tone t = Base();
    t[byte] ^= 0x40;
    EXPECT_GE(tone::Distance(Base().data(), t.data()), 1) << "byte " << byte;
  }
}

}  // namespace
