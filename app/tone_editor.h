// The tone editor on M: the current record's tone edited from the keyboard,
// every change sent to the instrument as it is made (screen/tone_editor.h).
#pragma once

#include "store/patch_record.h"

namespace app {

void RunToneEditor(int fd, store::PatchRecord* record);

// The tone an edit starts from when there is none on the panel yet: an
// open filter, one sawtooth at 8', the sustain up and the chorus off.
extern const uint8_t kNeutralTone[18];

}  // namespace app
