// The command dispatcher: every key the main loop reads, one code at a time.
#pragma once

#include "store/patch_record.h"

namespace app {

// 1 to end the run (Q, Escape), 0 otherwise.
int InterpretKey(int fd, int keyCode, store::PatchRecord* record);

}  // namespace app
