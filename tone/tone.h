// The Juno-106's tone: the 18 bytes that a patch dump carries, the panel
// shows and the patch file keys on; what makes such bytes a tone the
// instrument could have sent; and the names and read-outs of its parameters.
//
// Bytes 0-15 are the sliders, by parameter number. Byte 16 holds the
// switches of the DCO and the chorus, byte 17 those of the PWM, the VCF's
// envelope, the VCA and, in bits 3-4, the high-pass filter.
#pragma once

#include <cstdint>

namespace tone {

constexpr int kPatchDataSize = 18;
using PatchData = uint8_t[kPatchDataSize];

constexpr int kSliderCount = 16;

// Byte 16.
constexpr uint8_t kRange16 = 0x01;  // the range is one of these three feet
constexpr uint8_t kRange8 = 0x02;
constexpr uint8_t kRange4 = 0x04;
constexpr uint8_t kPulse = 0x08;
constexpr uint8_t kSaw = 0x10;
constexpr uint8_t kChorusOff = 0x20;
constexpr uint8_t kChorusI = 0x40;  // with kChorusOff clear: I when set, II when not
// Byte 17.
constexpr uint8_t kPwmManual = 0x01;    // else the LFO
constexpr uint8_t kEnvInverted = 0x02;  // the VCF's envelope polarity
constexpr uint8_t kVcaGate = 0x04;      // else the envelope

// Whether the bytes are a tone the instrument itself sends: every slider
// 0-127, exactly one range bit and bit 7 clear in byte 16, bits 5-7 clear in
// byte 17. Other bytes still reach the program (a file from elsewhere, a
// damaged record); the read-outs below take them too.
bool WellFormed(const uint8_t* tone);

// The front panel's section of each slider and its label there, by
// parameter number (the sub-oscillator, the last one, sits in the DCO).
inline constexpr const char* kSliderSections[kSliderCount] = {
    "LFO", "LFO", "DCO", "DCO", "DCO", "VCF", "VCF", "VCF",
    "VCF", "VCF", "VCA", "ENV", "ENV", "ENV", "ENV", "DCO"};
inline constexpr const char* kSliderLabels[kSliderCount] = {
    "RAT", "DLY", "LFO", "PWM", "NSE", "FRQ", "RES", "ENV",
    "LFO", "KB",  "LVL", "A",   "D",   "S",   "R",   "SUB"};

// The range in feet from byte 16, as the panel reads it for any byte: 16'
// over 4', and 8' for anything else (bit 1 is never looked at).
int RangeFeet(uint8_t switches);

// The chorus from byte 16: off over I, and II when neither bit is set.
enum class Chorus { kOff, kI, kII };
Chorus ChorusOf(uint8_t switches);
const char* ChorusName(Chorus chorus);  // "off", "I", "II"

// The high-pass filter's position 0-3 from byte 17 (bits 3-4 count it
// down from 3); a byte above 31 reads as position 0.
int HighPass(uint8_t switches);

}  // namespace tone

using tone::kPatchDataSize;
using tone::PatchData;
