/*
 * Judges and reads the switch bytes by masks alone: WellFormed is strict, while the read-outs test
 * bits in order of precedence, so that bytes it refuses still get an answer.
 */
#include "tone/tone.h"

namespace tone {

bool WellFormed(const uint8_t* tone) {
  for (int i = 0; i < kSliderCount; ++i)
    if (tone[i] > 127) return false;
  const uint8_t switches = tone[16];
  if (switches & 0x80) return false;
  const int range = switches & (kRange16 | kRange8 | kRange4);
  if (range != kRange16 && range != kRange8 && range != kRange4) return false;
  return (tone[17] & 0xE0) == 0;
}

int RangeFeet(uint8_t switches) {
  if (switches & kRange16) return 16;
  if (switches & kRange4) return 4;
  return 8;
}

Chorus ChorusOf(uint8_t switches) {
  if (switches & kChorusOff) return Chorus::kOff;
  return (switches & kChorusI) ? Chorus::kI : Chorus::kII;
}

const char* ChorusName(Chorus chorus) {
  switch (chorus) {
    case Chorus::kOff: return "off";
    case Chorus::kI: return "I";
    case Chorus::kII: return "II";
  }
  return "";
}

int HighPass(uint8_t switches) {
  // 0x10 shifts to 2 and gives 1; 0x20 shifts to 4, which without the test would give -1.
  int down = switches >> 3;
  return down > 3 ? 0 : 3 - down;
}

}  // namespace tone
