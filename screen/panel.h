// The front panel: a picture of the Juno-106 on the 80x25 text screen.
//
// Fixed tables (section titles, sliders, fields and command bar, note names)
// and the operations that draw the frame, a whole tone, one changed
// parameter, one field, and the whole panel from a record. Nothing here keeps
// state: what is shown comes from the arguments and the tables.
//
// Tone data is passed as 18 bytes; a record as the 90 bytes of the patch
// file's record (tone at 0, description at 18, instrument at 79).
#pragma once

#include <cstdint>

namespace screen {

struct FieldEntry {
  const char* label;  // CP437 bytes
  int row;
  int labelColumn;
  int valueColumn;      // 0 for the command bar
  int valueColour;      // 0 for the command bar
  int valueBackground;  // 0 for the command bar
};
constexpr int kFieldCount = 16;
extern const FieldEntry FieldTable[kFieldCount];

struct SectionTitle {
  const char* text;
};
extern const SectionTitle SectionTitles[7];

struct SliderEntry {
  const char* label;
  int labelColumn;
  int sliderColumn;
};
extern const SliderEntry SliderTable[16];

extern const char* const NoteNames[12];

void DrawPanel();
void DrawFieldLabels(const FieldEntry* entries, int count);
// fraction 0 (bottom of the track) to 1 (top); anything outside is drawn at
// the nearer end, so slider bytes above 127 stand at the top and high-pass
// codes above 3 (byte 17 above 31) at the bottom. The value takes column and
// column + 1 of row 18; a column outside 1..79 draws nothing.
void DrawSlider(int column, uint8_t shownValue, float fraction);
void DrawVerticalText(int column, const char* text);
void ShowSwitchByte1(uint8_t value);
void ShowSwitchByte2(uint8_t value);
void FormatPatchNumber(uint8_t value, char* text);  // text: at least 4 bytes
void ShowField(int entry, int value);
void ShowTone(uint8_t messageType, uint8_t channel, uint8_t patchNumber, const uint8_t* data);
void ShowParameter(int parameter, uint8_t value);

// What a full redraw needs besides the record: the run's settings, and the
// operation that sends the thru setting to the interface and shows it.
struct PanelSettings {
  uint8_t messageType = 0x30;
  uint8_t channel = 0;
  uint8_t patchNumber = 0;
  uint8_t auditionNote = 60;
  int16_t thruOn = 0;
  void (*setThru)(int on) = nullptr;
};
void ShowPatchRecord(const uint8_t* record, const PanelSettings& settings);

}  // namespace screen
