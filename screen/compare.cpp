#include "screen/compare.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pc/console.h"
#include "screen/panel.h"
#include "screen/text_out.h"
#include "tone/controls.h"

namespace screen {

using screen_internal::PadRight;
using screen_internal::PutAt;
using screen_internal::PutCharAt;
using screen_internal::SetColours;

namespace {

constexpr int kTrackTop = 6;
constexpr int kTrackBottom = 14;
constexpr int kTextTop = 7;
constexpr int kTextBottom = 14;
constexpr int kValueRow = 18;
constexpr int kLabelRow = 3;
constexpr int kHalf = 40;  // row 3: the sounding tone on the left, the other on the right

constexpr int kMarkColour = 14;
constexpr int kDifferenceColour = 14;
constexpr int kHighlight = 6;  // the background of a switch read-out that differs
constexpr uint8_t kHighKnob = 196;
constexpr uint8_t kLowKnob = '_';

// The panel's knob row and glyph for a slider position (fraction 0..1).
void KnobFor(float fraction, int* row, uint8_t* knob) {
  if (!(fraction >= 0.0f)) fraction = 0.0f;
  if (fraction > 1.0f) fraction = 1.0f;
  float t = fraction * 8.0f;
  int n = static_cast<int>(t);
  float f = t - static_cast<float>(n);
  *knob = kLowKnob;
  if (f > 0.75f) {
    ++n;
  } else if (f >= 0.25f) {
    *knob = kHighKnob;
  }
  *row = kTrackBottom - n;
}

float FractionOf(const tone::Control& c, int value) {
  if (c.kind == tone::ControlKind::kHighPass) return static_cast<float>(value / 3.0);
  return static_cast<float>(value * (1.0 / 127.0));
}

// One slider or the high-pass filter: the other's knob beside the shown
// one's, and the value row.
void DrawSliderCompare(int control, const uint8_t* shown, const uint8_t* other) {
  const tone::Control& c = tone::kControls[control];
  const int markColumn = c.column + 1;
  SetColours(15, 0);
  for (int row = kTrackTop; row <= kTrackBottom; ++row) PutCharAt(row, markColumn, ' ');
  const int a = tone::ControlValue(shown, control);
  const int b = tone::ControlValue(other, control);
  int row = 0;
  uint8_t knob = 0;
  KnobFor(FractionOf(c, b), &row, &knob);
  SetColours(kMarkColour, 0);
  PutCharAt(row, markColumn, knob);

  if (a == b) {
    // The band's cell left of the value, then the value as the panel shows it.
    SetColours(0, 1);
    PutCharAt(kValueRow, c.column - 1, ' ');
    char text[12];
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(a) & 0xFFu);
    SetColours(15, 1);
    PutAt(kValueRow, c.column, text);
  } else {
    char text[12];
    std::snprintf(text, sizeof text, "%c%02X", b > a ? '+' : '-', static_cast<unsigned>(std::abs(b - a)) & 0xFFu);
    SetColours(kDifferenceColour, 1);
    PutAt(kValueRow, c.column - 1, text);
  }
}

// The columns of a switch's read-out.
int ReadoutWidth(int control) {
  const tone::Control& c = tone::kControls[control];
  if (c.column == 10) return 2;  // range: "16" across two columns
  if (c.column == 76) return 3;  // chorus: "OFF" across three
  return 1;
}

void DrawSwitchCompare(int control, const uint8_t* shown, const uint8_t* other) {
  const tone::Control& c = tone::kControls[control];
  const bool differs = tone::ControlValue(shown, control) != tone::ControlValue(other, control);
  SetColours(14, differs ? kHighlight : 0);
  for (int column = c.column; column < c.column + ReadoutWidth(control); ++column) {
    for (int row = kTextTop; row <= kTextBottom; ++row)
      PutCharAt(row, column, pc::ScreenCell(row, column).character);
  }
}

void DrawControlCompare(int control, const uint8_t* shown, const uint8_t* other) {
  if (tone::kControls[control].kind == tone::ControlKind::kSwitch)
    DrawSwitchCompare(control, shown, other);
  else
    DrawSliderCompare(control, shown, other);
}

std::string Named(char letter, const char* lead, const char* description) {
  std::string text = std::string(lead) + letter + ": ";
  std::string name = description && *description ? description : "(no description)";
  return text + name;
}

}  // namespace

void DrawCompare(const uint8_t* shown, const uint8_t* other, const CompareLabels& labels) {
  if (shown == nullptr || other == nullptr) return;
  for (int control = 0; control < tone::kControlCount; ++control)
    DrawControlCompare(control, shown, other);
  const char otherLetter = labels.shown == 'A' ? 'B' : 'A';
  std::string left = Named(labels.shown, " Sounding ", labels.shownDescription);
  std::string right = Named(otherLetter, " Other ", labels.otherDescription);
  if (left.size() > kHalf) left.resize(kHalf);
  if (right.size() > kHalf) right.resize(kHalf);
  SetColours(15, 5);
  PutAt(kLabelRow, 1, PadRight(left, kHalf));
  SetColours(kMarkColour, 0);
  PutAt(kLabelRow, kHalf + 1, PadRight(right, kHalf));
}

void DrawCompareParameter(int parameter, const uint8_t* shown, const uint8_t* other) {
  if (shown == nullptr || other == nullptr) return;
  for (int control = 0; control < tone::kControlCount; ++control) {
    if (tone::kControls[control].parameter == parameter) DrawControlCompare(control, shown, other);
  }
}

}  // namespace screen
