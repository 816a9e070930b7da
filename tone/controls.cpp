/*
 * Turns the tone's bytes into panel settings and back, driven by one table with a row per control.
 * A row's kind picks the path: a slider owns a whole byte, while the high-pass filter and the
 * switches share bytes 16 and 17 and change only their own bits. Reading, writing and text all use
 * the same numbering of settings, so a value from ControlValue can go straight to SetControlValue
 * or ControlValueText. There is no state beyond the constant tables; edits land in the caller's
 * tone.
 */
#include "tone/controls.h"

#include <cstdio>

#include "tone/tone.h"

namespace tone {

namespace {

// The switches' own numbers in the table below.
enum Switch { kRange, kPwmSource, kPulseWave, kSawWave, kPolarity, kVcaMode, kChorusMode };

struct SwitchInfo {
  int control;
  Switch which;
};

// Indexed by the control's value, so the order must agree with ControlValue and with the bit
// tables in SetControlValue.
const char* const kRangeTexts[] = {"16'", "8'", "4'"};
const char* const kChorusTexts[] = {"OFF", "I", "II"};

int SwitchOf(int control);

}  // namespace

// Left to right as the panel draws them (tone::kSliderLabels names the
// sliders; the columns are the panel's).
const Control kControls[kControlCount] = {
    {"LFO RAT", ControlKind::kSlider, 0, 2, 128},
    {"LFO DLY", ControlKind::kSlider, 1, 6, 128},
    {"DCO RANGE", ControlKind::kSwitch, 16, 10, 3},
    {"DCO LFO", ControlKind::kSlider, 2, 13, 128},
    {"DCO PWM", ControlKind::kSlider, 3, 16, 128},
    {"DCO PWM MODE", ControlKind::kSwitch, 17, 18, 2},
    {"DCO PULSE", ControlKind::kSwitch, 16, 21, 2},
    {"DCO SAW", ControlKind::kSwitch, 16, 23, 2},
    {"DCO SUB", ControlKind::kSlider, 15, 25, 128},
    {"DCO NSE", ControlKind::kSlider, 4, 28, 128},
    {"HPF", ControlKind::kHighPass, 17, 32, 4},
    {"VCF FRQ", ControlKind::kSlider, 5, 36, 128},
    {"VCF RES", ControlKind::kSlider, 6, 39, 128},
    {"VCF POLARITY", ControlKind::kSwitch, 17, 42, 2},
    {"VCF ENV", ControlKind::kSlider, 7, 45, 128},
    {"VCF LFO", ControlKind::kSlider, 8, 48, 128},
    {"VCF KB", ControlKind::kSlider, 9, 51, 128},
    {"VCA MODE", ControlKind::kSwitch, 17, 55, 2},
    {"VCA LVL", ControlKind::kSlider, 10, 57, 128},
    {"ENV A", ControlKind::kSlider, 11, 61, 128},
    {"ENV D", ControlKind::kSlider, 12, 64, 128},
    {"ENV S", ControlKind::kSlider, 13, 67, 128},
    {"ENV R", ControlKind::kSlider, 14, 70, 128},
    {"CHORUS", ControlKind::kSwitch, 16, 76, 3},
};

namespace {

// The cases are row indexes of kControls, so moving a row means changing them too. Every index not
// listed falls to the chorus; callers therefore ask only after ruling out the sliders and the
// high-pass filter.
int SwitchOf(int control) {
  switch (control) {
    case 2: return kRange;
    case 5: return kPwmSource;
    case 6: return kPulseWave;
    case 7: return kSawWave;
    case 13: return kPolarity;
    case 17: return kVcaMode;
    default: return kChorusMode;
  }
}

bool Valid(int control) { return control >= 0 && control < kControlCount; }

int Clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

}  // namespace

// Each setting is read through the panel's own reading before the byte is rebuilt, so a byte with
// several range bits keeps the range it showed: 0x13 reads as 16' and becomes 0x11.
void MakeSwitchesWellFormed(uint8_t* tone) {
  const int feet = RangeFeet(tone[16]);
  const uint8_t range = feet == 16 ? kRange16 : feet == 4 ? kRange4 : kRange8;
  tone[16] = static_cast<uint8_t>((tone[16] & (kPulse | kSaw | kChorusOff | kChorusI)) | range);
  // A byte above 31 reads as position 0 (code 3); bits 5-7 must be clear.
  const int code = 3 - HighPass(tone[17]);
  // The code runs opposite to the position, 3 for position 0 down to 0 for position 3. With the
  // three low switch bits kept, 0xFF becomes 0x1F.
  tone[17] = static_cast<uint8_t>((tone[17] & 0x07) | (code << 3));
}

// Leaves the tone as it is: a slider byte of 0xFF reads as 127 but stays 0xFF. An index outside
// the table reads as 0.
int ControlValue(const uint8_t* tone, int control) {
  if (!Valid(control)) return 0;
  const Control& c = kControls[control];
  if (c.kind == ControlKind::kSlider) return Clamp(tone[c.parameter], 0, 127);
  if (c.kind == ControlKind::kHighPass) return HighPass(tone[17]);
  switch (SwitchOf(control)) {
    case kRange: return RangeFeet(tone[16]) == 16 ? 0 : RangeFeet(tone[16]) == 8 ? 1 : 2;
    case kPwmSource: return (tone[17] & kPwmManual) ? 1 : 0;
    case kPulseWave: return (tone[16] & kPulse) ? 1 : 0;
    case kSawWave: return (tone[16] & kSaw) ? 1 : 0;
    case kPolarity: return (tone[17] & kEnvInverted) ? 1 : 0;
    case kVcaMode: return (tone[17] & kVcaGate) ? 1 : 0;
    // Chorus II is whatever is neither off nor I.
    default: {
      Chorus chorus = ChorusOf(tone[16]);
      return chorus == Chorus::kOff ? 0 : chorus == Chorus::kI ? 1 : 2;
    }
  }
}

// An index outside the table returns -1 with the tone untouched.
int SetControlValue(uint8_t* tone, int control, int value) {
  if (!Valid(control)) return -1;
  const Control& c = kControls[control];
  // Besides limiting what is written, this keeps value a valid index into the bit tables below.
  value = Clamp(value, 0, c.steps - 1);
  // Taken ahead of the clean-up below, so a control's byte that only the clean-up altered still
  // counts as changed.
  const uint8_t before = tone[c.parameter];
  // A slider edit returns here and leaves bytes 16 and 17 as they were.
  if (c.kind == ControlKind::kSlider) {
    tone[c.parameter] = static_cast<uint8_t>(value);
    return tone[c.parameter] != before ? c.parameter : -1;
  }
  auto set = [](uint8_t& byte, uint8_t bit, bool on) {
    byte = static_cast<uint8_t>(on ? byte | bit : byte & ~bit);
  };
  // Must come before the new setting is written, since it derives the range and the filter
  // position from the old bytes.
  MakeSwitchesWellFormed(tone);
  if (c.kind == ControlKind::kHighPass) {
    tone[17] = static_cast<uint8_t>((tone[17] & 0x07) | ((3 - value) << 3));
  } else {
    switch (SwitchOf(control)) {
      case kRange: {
        const uint8_t bits[] = {kRange16, kRange8, kRange4};
        // All three range bits are cleared first, so exactly one is set afterwards.
        tone[16] = static_cast<uint8_t>((tone[16] & ~(kRange16 | kRange8 | kRange4)) | bits[value]);
        break;
      }
      case kPwmSource: set(tone[17], kPwmManual, value == 1); break;
      case kPulseWave: set(tone[16], kPulse, value == 1); break;
      case kSawWave: set(tone[16], kSaw, value == 1); break;
      case kPolarity: set(tone[17], kEnvInverted, value == 1); break;
      case kVcaMode: set(tone[17], kVcaGate, value == 1); break;
      default: {
        // Chorus II has no bit of its own: it is both bits clear. Switching off also drops the
        // mode bit.
        const uint8_t bits[] = {kChorusOff, kChorusI, 0};
        tone[16] = static_cast<uint8_t>((tone[16] & ~(kChorusOff | kChorusI)) | bits[value]);
        break;
      }
    }
  }
  return tone[c.parameter] != before ? c.parameter : -1;
}

std::string ControlValueText(int control, int value) {
  if (!Valid(control)) return "";
  const Control& c = kControls[control];
  // Keeps the text tables within bounds and the number at 7F or below, so two digits and the
  // terminator fit in the buffer.
  value = Clamp(value, 0, c.steps - 1);
  if (c.kind != ControlKind::kSwitch) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
  }
  switch (SwitchOf(control)) {
    case kRange: return kRangeTexts[value];
    case kPwmSource: return value ? "MAN" : "LFO";
    case kPulseWave: return value ? "PULSE" : "off";
    case kSawWave: return value ? "SAW" : "off";
    case kPolarity: return value ? "-" : "+";
    case kVcaMode: return value ? "GATE" : "ENV";
    default: return kChorusTexts[value];
  }
}

std::string ControlValueText(const uint8_t* tone, int control) {
  return ControlValueText(control, ControlValue(tone, control));
}

}  // namespace tone
