// What the message line says of a dump that is not on file but near one
// that is: "Like Strings: Slow pad, 2 steps away".
#pragma once

#include "store/patch_record.h"

namespace app {

// After a tone message (`type`, as DecodeToneMessage returns it) and its
// lookup: for a dump not on file, looks for the patch nearest its tone
// (within tone::kNearSteps) and says so on the message line. With none
// near, or when a key was typed before the look was done, the message line
// is left as it was, except that a "Like" said of an earlier tone, still
// shown, is cleared: it spoke of another tone. The record and the
// layer's current index are left as they were.
void SayNearestOnFile(int fd, const store::PatchRecord* record, int type, bool onFile);

}  // namespace app
