#include "tone/controls.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tone/tone.h"

namespace tone {
namespace {

using Bytes = std::array<uint8_t, kPatchDataSize>;

// A tone as the instrument sends it, and one no instrument sends: sliders
// above 127, every range bit, bit 7 of byte 16 and the top bits of byte 17.
constexpr Bytes kGood = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x7F, 0x00,
                         0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x29, 0x0D};
constexpr Bytes kDamaged = {0xFF, 0x80, 0x30, 0x40, 0x50, 0x60, 0x70, 0x7F, 0x00,
                            0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFF, 0xFF};

TEST(Controls, RunLeftToRightOverEverySliderAndSwitchOnce) {
  bool slider[16] = {};
  int switches = 0;
  for (int i = 0; i < kControlCount; ++i) {
    if (i > 0) {
      EXPECT_LT(kControls[i - 1].column, kControls[i].column) << kControls[i].name;
    }
    if (kControls[i].kind == ControlKind::kSlider) {
      EXPECT_FALSE(slider[kControls[i].parameter]) << kControls[i].name;
      slider[kControls[i].parameter] = true;
      EXPECT_EQ(kControls[i].steps, 128);
    } else {
      EXPECT_TRUE(kControls[i].parameter == 16 || kControls[i].parameter == 17) << kControls[i].name;
      if (kControls[i].kind == ControlKind::kSwitch) ++switches;
    }
  }
  for (bool s : slider) EXPECT_TRUE(s);
  EXPECT_EQ(switches, 7);  // range, PWM source, pulse, saw, polarity, VCA, chorus
}

// Every control, from a good and from a damaged tone, set below, at and
// beyond both ends of its range and to every setting between: the value
// lands clamped, the block is well formed wherever the change touched it,
// and no other control moves.
TEST(Controls, EditsAtTheEndsAndOnEverySettingKeepTheBlockWellFormed) {
  for (const Bytes& start : {kGood, kDamaged}) {
    for (int control = 0; control < kControlCount; ++control) {
      const Control& c = kControls[control];
      std::vector<int> values = {-1, 0, c.steps - 1, c.steps, 1000};
      if (c.steps <= 4)
        for (int v = 0; v < c.steps; ++v) values.push_back(v);
      for (int value : values) {
        SCOPED_TRACE(std::string(c.name) + " to " + std::to_string(value) +
                     (start == kGood ? " (good tone)" : " (damaged tone)"));
        Bytes tone = start;
        SetControlValue(tone.data(), control, value);
        const int want = value < 0 ? 0 : value >= c.steps ? c.steps - 1 : value;
        EXPECT_EQ(ControlValue(tone.data(), control), want);
        if (c.kind == ControlKind::kSlider) {
          EXPECT_LE(tone[c.parameter], 127);
        } else {
          EXPECT_EQ(tone[16] & 0x80, 0);
          EXPECT_EQ(tone[17] & 0xE0, 0);
          EXPECT_EQ((tone[16] & 1) + ((tone[16] >> 1) & 1) + ((tone[16] >> 2) & 1), 1);
        }
        if (start == kGood) {
          EXPECT_TRUE(WellFormed(tone.data()));
        }
        for (int other = 0; other < kControlCount; ++other) {
          if (other == control) continue;
          EXPECT_EQ(ControlValue(tone.data(), other), ControlValue(start.data(), other))
              << kControls[other].name << " moved";
        }
      }
    }
  }
}

TEST(Controls, ValuesReadAsThePanelShowsThem) {
  struct Case {
    const char* control;
    int value;
    const char* text;
  };
  const Case cases[] = {
      {"LFO RAT", 0x3F, "3F"},      {"HPF", 3, "03"},           {"DCO RANGE", 0, "16'"},
      {"DCO RANGE", 1, "8'"},       {"DCO RANGE", 2, "4'"},     {"DCO PWM MODE", 0, "LFO"},
      {"DCO PWM MODE", 1, "MAN"},   {"DCO PULSE", 1, "PULSE"},  {"DCO SAW", 0, "off"},
      {"VCF POLARITY", 1, "-"},     {"VCA MODE", 1, "GATE"},    {"CHORUS", 0, "OFF"},
      {"CHORUS", 1, "I"},           {"CHORUS", 2, "II"},
  };
  for (const Case& k : cases) {
    int control = 0;
    while (control < kControlCount && std::string(kControls[control].name) != k.control) ++control;
    ASSERT_LT(control, kControlCount) << k.control;
    Bytes tone = kGood;
    SetControlValue(tone.data(), control, k.value);
    EXPECT_EQ(ControlValueText(tone.data(), control), k.text) << k.control << " " << k.value;
  }
  // The bytes behind the switches, as the panel's read-outs take them.
  Bytes tone = kGood;
  SetControlValue(tone.data(), 2, 0);    // 16'
  SetControlValue(tone.data(), 23, 1);   // chorus I
  SetControlValue(tone.data(), 10, 0);   // high-pass position 0: code 3
  EXPECT_EQ(RangeFeet(tone[16]), 16);
  EXPECT_EQ(ChorusOf(tone[16]), Chorus::kI);
  EXPECT_EQ(tone[17] >> 3, 3);
}

}  // namespace
}  // namespace tone
