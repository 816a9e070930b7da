// The front panel's controls as a player reaches them: every slider (the
// high-pass filter as a four-step slider) and every switch, in the panel's
// left-to-right order, each with its value in the panel's own form.
//
// A control's value is a whole number from 0 to Steps() - 1: a slider's
// byte, the high-pass filter's position, a switch's setting (its settings
// in the order the panel lists them). Setting a value writes it into the
// tone's bytes so that the tone stays one the instrument itself could send
// (tone::WellFormed): exactly one range bit, bit 7 of byte 16 and bits 5-7
// of byte 17 clear, every slider 0-127.
#pragma once

#include <cstdint>
#include <string>

namespace tone {

enum class ControlKind { kSlider, kHighPass, kSwitch };

struct Control {
  const char* name;  // the section and the panel's label, e.g. "VCF FRQ"
  ControlKind kind;
  int parameter;  // the byte a change is sent as: 0-15 a slider, 16 or 17 a switch byte
  int column;     // the panel column of its slider or read-out (the first, for two or three)
  int steps;      // number of values
};

constexpr int kControlCount = 24;
extern const Control kControls[kControlCount];

int ControlValue(const uint8_t* tone, int control);
// Clamps value to the control's range, writes it and makes the switch bytes
// well formed; returns the parameter that changed, or -1 when no byte did.
int SetControlValue(uint8_t* tone, int control, int value);
// The panel's form: two hexadecimal digits for a slider and the high-pass
// filter, the read-out for a switch ("16'", "PULSE", "off", "MAN", "-",
// "GATE", "II" ...).
std::string ControlValueText(const uint8_t* tone, int control);
std::string ControlValueText(int control, int value);

// Makes bytes 16 and 17 well formed, keeping what the panel reads from
// them: the range it shows, the other switches, the high-pass position.
void MakeSwitchesWellFormed(uint8_t* tone);

}  // namespace tone
