// How far apart two tones sound, in steps: the one measure behind every
// "similar", "near-duplicate" and suggested category of the program.
//
// A slider counts its difference, weighted by how much a step of it is
// heard: the cut-off frequency more than the LFO's delay. A slider's share
// is ceil(weight * |a - b| / 8) steps, so any difference at all is at least
// one step and identical tones alone are 0 apart. A switch counts as a
// category: a fixed number of steps when the two differ (the range by the
// octaves between, the high-pass filter by its positions), never by the bits'
// values. The table of weights and switch costs is in tone/distance.cpp
// and in the README.
#pragma once

#include <cstdint>

namespace tone {

// Every share of a slider or switch that differs is at least one step, so
// tones within D steps differ in at most D of the 18 bytes (what the
// near-duplicate search's blocking relies on).
int Distance(const uint8_t* a, const uint8_t* b);

// Its two shares: the switch bytes' and the sliders'. The sliders' stops
// counting once it is above `limit` (then it is only known to be above).
int SwitchSteps(const uint8_t* a, const uint8_t* b);
int SliderSteps(const uint8_t* a, const uint8_t* b, int limit);

// Tones this near are near-copies of each other: what the program calls
// "near" when a dump is like a patch on file, and what duplicates and
// import count by default. A slider nudged by a few values, a chorus mode.
constexpr int kNearSteps = 4;

// The per-byte weights of the sliders (bytes 0-15), in eighths of a value:
// a slider moved by 8 values with weight 1 is one step.
extern const int kSliderWeights[16];

}  // namespace tone
