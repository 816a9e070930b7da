// What the commands that find patches share with import: how many of the
// tones just stored are near-duplicates of patches already on file.
#pragma once

#include <vector>

#include "cli/formats/formats.h"

namespace xchg {

// Of `stored` (tones just written to the open library), how many are within
// tone::kNearSteps of a patch that was on file before them (not of one
// another). -1 when the library could not be read, or holds so many tones
// alike that counting would take more than a moment.
long NearOnFileCount(int fd, const std::vector<Tone>& stored);

}  // namespace xchg
