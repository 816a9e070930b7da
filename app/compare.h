// A/B: the tone on the panel (A) and a second tone (B) to switch to and
// compare with. B is marked in the patch list or, when none was marked
// there, is the tone the last edit started from. X sends the other of the
// two to the instrument and shows it; the panel then marks where the other
// one differs (screen/compare.h). With no B nothing of this is drawn.
#pragma once

#include <cstdint>

#include "store/patch_record.h"

namespace app {

// The run's current record, which is always the tone that sounds.
void SetCompareRecord(store::PatchRecord* current);
// B from the patch list: the current record is A from then on.
void MarkCompareTone(const store::PatchRecord& b);
// An edit starts from this record: B unless the list marked one.
void SetEditStart(const store::PatchRecord& start);
// The tone compared with (nullptr when none).
const uint8_t* CompareOther();
// X: the other tone becomes the current record, is sent and shown.
void SwapCompare(int fd, store::PatchRecord* record);
// Draws the comparison over the panel, where a B is set.
void RedrawCompare();

}  // namespace app
