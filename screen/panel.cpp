/*
 * Draws the synthesizer panel on the text screen from constant tables and redraws parts of it as
 * tone data and settings change. DrawPanel clears the screen and draws the fixed frame, so it has
 * to run before any value is shown; ShowPatchRecord does both in that order. ShowTone passes the
 * tone bytes to the slider and switch functions, and ShowParameter redraws the control of a single
 * byte and marks the tone as modified. The current colours are console state shared by all of
 * them, so the order of colour changes and output matters. What is shown is kept only on the
 * screen.
 */
#include "screen/panel.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "pc/console.h"
#include "screen/message.h"
#include "screen/text_out.h"
#include "tone/tone.h"

namespace screen {

using screen_internal::Put;
using screen_internal::PutAt;
using screen_internal::PutCharAt;
using screen_internal::SetColours;

// The numbers are row, label column, value column, value colour and value background. The order is
// fixed by use: ShowField draws entries 0 to 3, and ShowTextFields takes 4 as the instrument and 5
// as the description. A value column of 0 marks an entry without a value, which EditField refuses.
const FieldEntry FieldTable[kFieldCount] = {
    {"Channel:", 2, 19, 28, 14, 1},
    {"Thru:", 2, 32, 38, 14, 1},
    {"Note:", 2, 42, 48, 14, 1},
    {"Patch:", 2, 52, 59, 14, 1},
    {"Instrument:", 21, 5, 18, 14, 6},
    {"Description:", 22, 5, 18, 14, 6},
    // The command bar: labels only, each ending in a double bar (186) but the
    // last of its row, so that each row covers columns 1 to 79.
    {" Find Instrument \xBA", 24, 1, 0, 0, 0},
    {" List Patches    \xBA", 24, 19, 0, 0, 0},
    {" Save Patch   \xBA", 24, 37, 0, 0, 0},
    {" Erase Patch  \xBA", 24, 52, 0, 0, 0},
    {" Bulk Save   ", 24, 67, 0, 0, 0},
    {" Play Sequence   \xBA", 25, 1, 0, 0, 0},
    {" Record Sequence \xBA", 25, 19, 0, 0, 0},
    {" Audition Snd \xBA", 25, 37, 0, 0, 0},
    {" Help         \xBA", 25, 52, 0, 0, 0},
    {" Quit        ", 25, 67, 0, 0, 0},
};

// The blanks in a title set the width of its section, and BandLine takes its bars from the same
// lengths. The widths 7, 21, 3, 18, 5, 12 and 8 add up to 74, and six bars make 80. Changing a
// title's length moves every section to its right away from the fixed slider columns.
const SectionTitle SectionTitles[7] = {
    {"  LFO  "}, {"         DCO         "}, {"HPF"},       {"        VCF       "},
    {" VCA "},   {"    ENV     "},          {" CHORUS "},
};

// The labels are the tone's names for its sliders; the columns are the panel's.
const SliderEntry SliderTable[16] = {
    {tone::kSliderLabels[0], 1, 2},    {tone::kSliderLabels[1], 5, 6},
    {tone::kSliderLabels[2], 11, 13},  {tone::kSliderLabels[3], 15, 16},
    {tone::kSliderLabels[4], 27, 28},  {tone::kSliderLabels[5], 35, 36},
    {tone::kSliderLabels[6], 39, 39},  {tone::kSliderLabels[7], 43, 45},
    {tone::kSliderLabels[8], 47, 48},  {tone::kSliderLabels[9], 51, 51},
    {tone::kSliderLabels[10], 55, 57}, {tone::kSliderLabels[11], 61, 61},
    {tone::kSliderLabels[12], 64, 64}, {tone::kSliderLabels[13], 67, 67},
    {tone::kSliderLabels[14], 70, 70}, {tone::kSliderLabels[15], 23, 25},
};

// The natural notes end in a blank to be as wide as the sharps. Without it, "C3" drawn over "C#3"
// would leave the old 3 standing and read "C33".
const char* const NoteNames[12] = {"C%d ", "C#%d", "D%d ", "D#%d", "E%d ", "F%d ",
                                   "F#%d", "G%d ", "G#%d", "A%d ", "A#%d", "B%d "};

namespace {

constexpr uint8_t kSingleBar = 179;
// In code page 437 this line lies at the middle of the cell and the underscore at its bottom,
// which gives the knob two heights in each row.
constexpr uint8_t kHighKnob = 196;
constexpr uint8_t kLowKnob = '_';

constexpr int kTrackTop = 6;  // the row above the green track
constexpr int kTrackBottom = 14;
constexpr int kValueRow = 18;
constexpr int kTextTop = 7;  // column read-outs use rows 7 to 14
constexpr int kTextRows = 8;
constexpr int kHighPassColumn = 32;
constexpr int kModifiedColumn = 62;

// 80 columns: blanks under each section title, a single bar between sections.
std::string BandLine() {
  std::string line;
  for (int i = 0; i < 7; ++i) {
    line.append(strlen(SectionTitles[i].text), ' ');
    if (i < 6) line.push_back(static_cast<char>(kSingleBar));
  }
  return line;
}

// Maps 0 to 127 onto 0 to 1. A larger byte gives more than 1, which DrawSlider limits.
float SliderFraction(uint8_t value) { return static_cast<float>(value * (1.0 / 127.0)); }

}  // namespace

void DrawPanel() {
  pc::SetBackgroundColour(0);
  pc::ClearScreen();

  SetColours(15, 3);
  // The heading is 14 + 17 + 12 = 43 characters wide, the same columns 19 to 61 as the blank strip
  // in row 2. The modified mark starts just to its right, in column 62.
  PutAt(1, 19, std::string(14, ' ') + "Roland JUNO - 106" + std::string(12, ' '));
  pc::SetBackgroundColour(1);
  PutAt(2, 19, std::string(43, ' '));

  pc::SetTextPosition(4, 1);
  for (int i = 0; i < 7; ++i) {
    pc::SetBackgroundColour(4);
    pc::SetTextColour(15);
    Put(SectionTitles[i].text);
    if (i < 6) {
      pc::SetTextColour(0);
      Put(std::string(1, static_cast<char>(kSingleBar)));
    }
  }

  const std::string band = BandLine();
  SetColours(15, 0);
  for (int row = 5; row <= 15; ++row) PutAt(row, 1, band);
  // The labels must follow the bands, which would otherwise blank them in row 5.
  for (const SliderEntry& slider : SliderTable) PutAt(5, slider.labelColumn, slider.label);

  pc::SetBackgroundColour(4);
  pc::SetTextColour(0);
  PutAt(16, 1, band);

  pc::SetBackgroundColour(1);
  PutAt(18, 1, band);
  PutAt(25, 1, std::string(79, ' '));

  // DrawFieldLabels sets text colours only, so the labels take the background 1 chosen above.
  DrawFieldLabels(FieldTable, kFieldCount);
}

// Draws the labels twice over: first whole in colour 3, then the first character that is not blank
// again in colour 11. For " Save Patch" at column 37 that is the S in column 38. A label of blanks
// only gets no highlight.
void DrawFieldLabels(const FieldEntry* entries, int count) {
  if (entries == nullptr) return;
  pc::SetTextColour(3);
  for (int i = 0; i < count; ++i) PutAt(entries[i].row, entries[i].labelColumn, entries[i].label);
  pc::SetTextColour(11);
  for (int i = 0; i < count; ++i) {
    const char* label = entries[i].label;
    int at = 0;
    while (label[at] != '\0' && isspace(static_cast<unsigned char>(label[at]))) ++at;
    if (label[at] == '\0') continue;
    PutCharAt(entries[i].row, entries[i].labelColumn + at, static_cast<uint8_t>(label[at]));
  }
}

// Redraws the whole track, so the old knob needs no remembering. The negated comparison below also
// turns a fraction that is not a number into 0, which keeps the later conversion to int defined.
void DrawSlider(int column, uint8_t shownValue, float fraction) {
  // The value below the slider takes this column and the next.
  if (column < 1 || column >= pc::kScreenColumns) return;
  // Bytes outside the tone data's range (a slider above 127, a high-pass
  // code above 3) would scale past the ends of the track: they are drawn at
  // the nearest end instead.
  if (!(fraction >= 0.0f)) fraction = 0.0f;
  if (fraction > 1.0f) fraction = 1.0f;

  // The track has eight rows, and a remainder above 0.75 moves the knob to the bottom of the next
  // row up. Value 64 gives 4.03, a low knob in row 10; value 30 gives 1.89, rounded up to a low
  // knob in row 12; value 8 gives 0.50, a high knob in row 14. Value 127 gives exactly 8, row 6.
  float t = fraction * 8.0f;
  int n = static_cast<int>(t);
  float f = t - static_cast<float>(n);
  uint8_t knob;
  if (f > 0.75f) {
    ++n;
    knob = kLowKnob;
  } else if (f >= 0.25f) {
    knob = kHighKnob;
  } else {
    knob = kLowKnob;
  }
  const int knobRow = kTrackBottom - n;

  pc::SetBackgroundColour(0);
  PutCharAt(kTrackTop, column, ' ');
  pc::SetBackgroundColour(2);
  for (int row = kTrackTop + 1; row <= kTrackBottom; ++row) PutCharAt(row, column, ' ');
  // At full height the knob stands above the green track, on the panel's black.
  if (knobRow == kTrackTop) pc::SetBackgroundColour(0);
  pc::SetTextColour(15);
  PutCharAt(knobRow, column, knob);

  char value[3];
  snprintf(value, sizeof value, "%02X", shownValue);
  SetColours(15, 1);
  PutAt(kValueRow, column, value);
}

// Blanks all eight rows first, so an empty text serves to erase the column. The rest is centred
// with the odd row below: "SAW" starts at 7 + (8 - 3) / 2 = 9. A longer text is cut to eight
// characters.
void DrawVerticalText(int column, const char* text) {
  if (column < 1 || column > pc::kScreenColumns) return;
  if (text == nullptr) text = "";
  const int length = static_cast<int>(strnlen(text, kTextRows));
  SetColours(14, 0);
  for (int row = kTextTop; row < kTextTop + kTextRows; ++row) PutCharAt(row, column, ' ');
  const int first = kTextTop + (kTextRows - length) / 2;
  for (int i = 0; i < length; ++i) PutCharAt(first + i, column, static_cast<uint8_t>(text[i]));
}

void ShowSwitchByte1(uint8_t value) {
  switch (tone::RangeFeet(value)) {
    case 16:
      DrawVerticalText(10, "1");
      DrawVerticalText(11, "6");
      break;
    case 4:
      DrawVerticalText(10, "4");
      // The second column is blanked so that the 6 of an earlier "16" does not stay.
      DrawVerticalText(11, " ");
      break;
    default:
      DrawVerticalText(10, "8");
      DrawVerticalText(11, " ");
      break;
  }
  DrawVerticalText(21, (value & tone::kPulse) ? "PULSE" : "");
  DrawVerticalText(23, (value & tone::kSaw) ? "SAW" : "");
  tone::Chorus chorus = tone::ChorusOf(value);
  if (chorus == tone::Chorus::kOff) {
    DrawVerticalText(76, "O");
    DrawVerticalText(77, "F");
    DrawVerticalText(78, "F");
  } else {
    DrawVerticalText(76, "I");
    DrawVerticalText(77, chorus == tone::Chorus::kI ? " " : "I");
    DrawVerticalText(78, " ");
  }
}

void ShowSwitchByte2(uint8_t value) {
  DrawVerticalText(18, (value & tone::kPwmManual) ? "MAN" : "LFO");
  DrawVerticalText(42, (value & tone::kEnvInverted) ? "-" : "+");
  DrawVerticalText(55, (value & tone::kVcaGate) ? "GATE" : "ENV");
  // The filter's code counts its positions down; a byte above 31 is drawn
  // as position 0, knob and value alike.
  unsigned h = static_cast<unsigned>(3 - tone::HighPass(value));
  // This comes to the code divided by 3. Code 2 gives h = 1 and a fraction of 2/3, which
  // DrawSlider scales to 5.33: a high knob in row 9 with 02 below it.
  const double fraction = h * (-1.0 / 3.0) + 1.0;
  DrawSlider(kHighPassColumn, static_cast<uint8_t>(3 - h), static_cast<float>(fraction));
}

// Writes three characters and a terminator, so text needs room for 4 bytes. Numbers run through
// two groups of 64, each counted in eights from 1: 10 gives "A23", 63 gives "A88" and 64 gives
// "B11". From 128 on there is no patch, shown as " --".
void FormatPatchNumber(uint8_t value, char* text) {
  if (text == nullptr) return;
  if (value >= 128) {
    memcpy(text, " --", 4);
    return;
  }
  const char group = value < 64 ? 'A' : 'B';
  const int p = value & 63;
  snprintf(text, 4, "%c%d%d", group, p / 8 + 1, p % 8 + 1);
}

void ShowField(int entry, int value) {
  char text[32];
  switch (entry) {
    // The sum is made in long long so that adding 1 cannot overflow, whatever the int holds.
    case 0:
      // Channels are kept from 0 and shown from 1.
      snprintf(text, sizeof text, "%2lld", static_cast<long long>(value) + 1);
      break;
    case 1:
      memcpy(text, value != 0 ? "On " : "Off", 4);
      break;
    case 2: {
      // The remainder of a negative number is negative in C++, so it is raised into 0 to 11 before
      // it indexes the names. Note 60 gives 0 and 60 / 12 - 2 = 3, "C3"; note -1 gives 11 and
      // octave -3.
      int note = value % 12;
      if (note < 0) note += 12;
      snprintf(text, sizeof text, NoteNames[note], (value - note) / 12 - 2);
      break;
    }
    case 3:
      FormatPatchNumber(static_cast<uint8_t>(value & 0xFF), text);
      break;
    default:
      return;  // only the four settings fields have values drawn here
  }
  const FieldEntry& field = FieldTable[entry];
  pc::SetBackgroundColour(field.valueBackground);
  pc::SetTextColour(field.valueColour);
  PutAt(field.row, field.valueColumn, text);
}

// Reads 18 bytes of data: 16 sliders, then the two switch bytes. With null data the patch and
// channel are still shown and the modified mark is still erased, but the controls stay as they
// were.
void ShowTone(uint8_t messageType, uint8_t channel, uint8_t patchNumber, const uint8_t* data) {
  ClearMessageLine();
  // A type 0x31 message carries no usable patch number.
  ShowField(3, messageType == 0x31 ? 128 : patchNumber);
  ShowField(0, channel);
  pc::SetBackgroundColour(0);
  PutAt(2, kModifiedColumn, std::string(10, ' '));
  if (data == nullptr) return;
  for (int i = 0; i < 16; ++i)
    DrawSlider(SliderTable[i].sliderColumn, data[i], SliderFraction(data[i]));
  ShowSwitchByte1(data[16]);
  ShowSwitchByte2(data[17]);
}

// Takes the same numbering as the tone data: 0 to 15 are sliders, 16 and 17 the switch bytes. Any
// other number redraws no control, yet the mark appears.
void ShowParameter(int parameter, uint8_t value) {
  if (parameter >= 0 && parameter < 16) {
    DrawSlider(SliderTable[parameter].sliderColumn, value, SliderFraction(value));
  } else if (parameter == 16) {
    ShowSwitchByte1(value);
  } else if (parameter == 17) {
    ShowSwitchByte2(value);
  }
  pc::SetBackgroundColour(4);
  pc::SetTextColour(14);
  PutAt(2, kModifiedColumn, "(Modified)");
}

// The record is 90 bytes: 18 of tone data, 61 of description from byte 18 and 11 of instrument
// from byte 79. A null record is shown as one filled with zeros.
void ShowPatchRecord(const uint8_t* record, const PanelSettings& settings) {
  static const uint8_t kEmptyRecord[90] = {};
  if (record == nullptr) record = kEmptyRecord;

  DrawPanel();
  ShowTone(settings.messageType, settings.channel, settings.patchNumber, record);

  // The texts are zero-terminated within their fields; a record without a
  // terminator is cut at the field's end rather than read past it.
  char description[62] = {};
  // Each copy is one byte longer than its field and zeroed, so even a field filled to its last
  // byte ends in a terminator.
  char instrument[12] = {};
  memcpy(description, record + 18, strnlen(reinterpret_cast<const char*>(record + 18), 61));
  memcpy(instrument, record + 79, strnlen(reinterpret_cast<const char*>(record + 79), 11));
  ShowTextFields(description, 60, instrument, 10);

  // The callback is optional. The thru state goes only to it; this function draws no value for
  // that field.
  if (settings.setThru != nullptr) settings.setThru(settings.thruOn);
  ShowField(2, settings.auditionNote);
}

}  // namespace screen
