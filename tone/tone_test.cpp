/*
 * Runs the strict check and the lenient read-outs over tables of cases. A failing row is named by
 * its text or by its two switch bytes, and the rows after it still run, as EXPECT does not end a
 * test.
 */
#include "tone/tone.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A tone the instrument would send, changed in one byte per case.
TEST(WellFormed, TheInstrumentsOwnRules) {
  struct Case {
    const char* what;
    int byte;
    uint8_t value;
    bool wellFormed;
  } cases[] = {
      {"the base tone", 0, 0x40, true},
      {"a slider at 127", 5, 127, true},
      {"a slider above 127", 5, 128, false},
      {"the last slider above 127", 15, 0xFF, false},
      {"range 16'", 16, 0x01, true},
      {"range 8' with every other switch", 16, 0x02 | 0x78, true},
      {"range 4'", 16, 0x04, true},
      {"no range bit", 16, 0x78, false},
      {"two range bits", 16, 0x05, false},
      {"all three range bits", 16, 0x07, false},
      {"bit 7 of byte 16", 16, 0x81, false},
      {"byte 17 at 31", 17, 31, true},
      {"bit 5 of byte 17", 17, 0x20, false},
      {"bit 7 of byte 17", 17, 0x80, false},
  };
  for (const Case& c : cases) {
    PatchData t;
    std::memset(t, 0x40, sizeof t);
    // The fill value 0x40 has no range bit for byte 16 and a bit above bit 4 for byte 17, so both
    // are set to well-formed values first. The case's own byte is written last, or these two lines
    // would undo the cases for bytes 16 and 17.
    t[16] = 0x02;
    t[17] = 0x00;
    t[c.byte] = c.value;
    EXPECT_EQ(tone::WellFormed(t), c.wellFormed) << c.what;
  }
}

// Any byte gets a read-out, by the panel's precedence.
TEST(ReadOuts, SwitchBytesOfAnyValue) {
  struct Case {
    uint8_t switches1, switches2;
    int feet;
    tone::Chorus chorus;
    int highPass;
  } cases[] = {
      {0x01, 0x00, 16, tone::Chorus::kII, 3},
      {0x02, 0x08, 8, tone::Chorus::kII, 2},
      {0x04, 0x10, 4, tone::Chorus::kII, 1},
      {0x05, 0x18, 16, tone::Chorus::kII, 0},   // 16' wins over 4'
      {0x06, 0x07, 4, tone::Chorus::kII, 3},    // the other switches leave the filter alone
      {0x00, 0x20, 8, tone::Chorus::kII, 0},    // no range bit; a byte above 31
      {0x40, 0xFF, 8, tone::Chorus::kI, 0},
      {0x60, 0x00, 8, tone::Chorus::kOff, 3},   // off wins over I
      {0xA0, 0x00, 8, tone::Chorus::kOff, 3},
  };
  for (const Case& c : cases) {
    // A uint8_t would be printed as a character; as an int, 0x60 shows as 96.
    SCOPED_TRACE(testing::Message() << int{c.switches1} << " " << int{c.switches2});
    EXPECT_EQ(tone::RangeFeet(c.switches1), c.feet);
    EXPECT_EQ(tone::ChorusOf(c.switches1), c.chorus);
    EXPECT_EQ(tone::HighPass(c.switches2), c.highPass);
  }
  // STREQ compares the characters, where EXPECT_EQ would compare the pointers.
  EXPECT_STREQ(tone::ChorusName(tone::Chorus::kOff), "off");
  EXPECT_STREQ(tone::ChorusName(tone::Chorus::kI), "I");
  EXPECT_STREQ(tone::ChorusName(tone::Chorus::kII), "II");
}

}  // namespace
