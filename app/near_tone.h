// What the message line says of a dump that is not on file but near one
// that is: "Like Strings: Slow pad, 2 steps away".
#pragma once

#include "store/patch_record.h"

namespace app {

// Looks for the patch nearest the record's tone (within tone::kNearSteps)
// and says so on the message line; with none near, or when a key was
// typed before the look was done, the message line is left as it was.
// The record and the layer's current index are left as they were.
void SayNearestOnFile(int fd, const store::PatchRecord* record);

}  // namespace app
