#include "tone/distance.h"

#include <cstdlib>

#include "tone/tone.h"

namespace tone {

// How much a step of each slider is heard. 3: the filter's cut-off, which
// every note shows; 2: what changes a note's colour or shape (vibrato depth,
// noise, resonance, the filter's envelope, the envelope's attack, decay and
// sustain, the sub-oscillator); 1: what shows only in some notes or in
// loudness (the LFO's rate and delay, pulse-width modulation, the filter's
// LFO and keyboard follow, the level, the release).
const int kSliderWeights[16] = {
    1,  // RAT
    1,  // DLY
    2,  // DCO LFO
    1,  // PWM
    2,  // NSE
    3,  // FRQ
    2,  // RES
    2,  // VCF ENV
    1,  // VCF LFO
    1,  // KB
    1,  // LVL
    2,  // A
    2,  // D
    2,  // S
    1,  // R
    2,  // SUB
};

namespace {

constexpr int kOneOctave = 12;   // 16' to 8', 8' to 4'
constexpr int kTwoOctaves = 20;  // 16' to 4'
constexpr int kWaveform = 8;     // the pulse or the sawtooth on or off
constexpr int kChorusOnOff = 6;
constexpr int kChorusMode = 3;   // I against II
constexpr int kPwmSource = 3;    // LFO against manual
constexpr int kPolarity = 6;     // the filter's envelope inverted
constexpr int kVcaMode = 6;      // gate against envelope
constexpr int kHighPassStep = 3; // per position of the four
// Bits that name no category (range bits the panel does not read, bits a
// tone never sets) still make two tones different.
constexpr int kUnheardBits = 1;

int RangeCost(uint8_t a, uint8_t b) {
  int fa = RangeFeet(a), fb = RangeFeet(b);
  if (fa == fb) return 0;
  return (fa == 16 && fb == 4) || (fa == 4 && fb == 16) ? kTwoOctaves : kOneOctave;
}

int ChorusCost(uint8_t a, uint8_t b) {
  Chorus ca = ChorusOf(a), cb = ChorusOf(b);
  if (ca == cb) return 0;
  return ca == Chorus::kOff || cb == Chorus::kOff ? kChorusOnOff : kChorusMode;
}

int Switches16(uint8_t a, uint8_t b) {
  if (a == b) return 0;
  int cost = RangeCost(a, b) + ChorusCost(a, b);
  if ((a ^ b) & kPulse) cost += kWaveform;
  if ((a ^ b) & kSaw) cost += kWaveform;
  return cost > 0 ? cost : kUnheardBits;
}

int Switches17(uint8_t a, uint8_t b) {
  if (a == b) return 0;
  int cost = std::abs(HighPass(a) - HighPass(b)) * kHighPassStep;
  if ((a ^ b) & kPwmManual) cost += kPwmSource;
  if ((a ^ b) & kEnvInverted) cost += kPolarity;
  if ((a ^ b) & kVcaGate) cost += kVcaMode;
  return cost > 0 ? cost : kUnheardBits;
}

}  // namespace

int SwitchSteps(const uint8_t* a, const uint8_t* b) {
  return Switches16(a[16], b[16]) + Switches17(a[17], b[17]);
}

int SliderSteps(const uint8_t* a, const uint8_t* b, int limit) {
  int steps = 0;
  for (int i = 0; i < kSliderCount && steps <= limit; ++i) {
    int d = std::abs(a[i] - b[i]) * kSliderWeights[i];
    steps += (d + 7) / 8;
  }
  return steps;
}

int Distance(const uint8_t* a, const uint8_t* b) {
  int steps = 0;
  for (int i = 0; i < kSliderCount; ++i) {
    int d = std::abs(a[i] - b[i]) * kSliderWeights[i];
    steps += (d + 7) / 8;
  }
  return steps + SwitchSteps(a, b);
}

}  // namespace tone
