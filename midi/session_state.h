// The settings and flags of one run. Nothing here is ever saved: every run
// starts with channel 1, note 60, thru off and no valid patch.
#pragma once

#include <cstdint>

namespace midi {

struct SessionState {
  uint8_t channel = 0;         // MIDI channel 0-15, shown as 1-16
  uint8_t messageType = 0x30;  // type of the last tone message: 0x30, 0x31 or 0x32
  uint8_t patchNumber = 0;     // patch number (0x30/0x31) or parameter number (0x32)
  uint8_t auditionNote = 60;   // 24-108
  int16_t patchValid = 0;      // the record holds a received or chosen tone; never cleared
  int16_t instrumentSet = 0;   // the record's instrument field is meaningful
  int16_t thruOn = 0;          // the interface's MIDI thru is on
  int16_t noteSounding = 0;    // the audition note is sounding
};

// The one instance of the run.
extern SessionState sessionState;

}  // namespace midi
