// Finding the patches whose tones are near a tone, for K and for what the
// message line says of a dump that is not on file but near one that is:
// "Like Strings: Slow pad, 2 steps away".
//
// The tones on file are kept in memory (18 bytes a patch: 1.8 MB for
// 100,000), read in one pass and read again when the file's record count
// has changed since, so that a dump costs a pass over memory, not over the
// file. The texts are always read from the file, by tone.
#pragma once

#include <vector>

#include "store/patch_record.h"

namespace app {

// After a tone message (`type`, as DecodeToneMessage returns it) and its
// lookup: for a dump not on file, looks for the patch nearest its tone
// (within tone::kNearSteps) and says so on the message line. With none
// near the message line is left as it was, except that a "Like" said of an
// earlier tone, still shown, is cleared: it spoke of another tone. The
// record is left as it was, the tone index current.
void SayNearestOnFile(int fd, const store::PatchRecord* record, int type, bool onFile);

// The at most `most` patches nearest the tone, nearest first (equal
// distances in tone order), the tone itself left out, into `out`; returns
// how many. A patch erased since the tones were read is passed over.
int NearestOnFile(int fd, const uint8_t* tone, store::PatchRecord* out, int most);

}  // namespace app
