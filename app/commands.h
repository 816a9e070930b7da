// The command dispatcher: every key the main loop reads, one code at a time.
#pragma once

#include "store/patch_record.h"

namespace app {

// 1 to end the run (Q, Escape), 0 otherwise. keyCode is the code the
// keyboard gave last: whether it is the scan code of a two-code key is asked
// of the keyboard (pc::LastKeyWasScanCode).
int InterpretKey(int fd, int keyCode, store::PatchRecord* record);

}  // namespace app
