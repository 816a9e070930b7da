// The patch commands of the panel: the store's calls as the user meets them,
// each saying on the message line what came of it, and the bulk save, which
// stores every patch the instrument sends until a key is pressed. A file
// failure ends the run through FatalFileError.
#pragma once

#include "store/patch_store.h"

namespace app {

// Said when another program holds the patch file (or the record) longer than
// the layer waits for it: nothing is wrong with the file, and the command
// can simply be tried again.
constexpr const char* kPatchFileInUse = "The patch file is in use by another program";
// Said when an instrument has as many patches as its index can number
// (65,536): the file refuses another one of that instrument.
constexpr const char* kTooManyOfInstrument = "Too many patches of this instrument";
// Said when the disk has no room for a change (full, or a file size or quota
// limit): the file is as it was before the command, nothing stored is lost,
// and the run goes on.
constexpr const char* kDiskFullNotStored = "Disk full: the patch was not stored";
constexpr const char* kDiskFullNotErased = "Disk full: the patch was not erased";

// Draws the record's instrument and description on the panel.
void ShowPatchTexts(const store::PatchRecord* record);

// 1 when the record's tone data is on file (the record then holds the stored
// description and instrument), 0 otherwise (both then empty). Redraws both
// text fields either way.
int LookupPatch(int fd, store::PatchRecord* record);

void SavePatch(int fd, store::PatchRecord* record);
void ErasePatch(int fd, store::PatchRecord* record);
void BulkSave(int fd, store::PatchRecord* record);

// The store step of the bulk save, for a patch dump whose lookup found
// nothing: the record gets its patch number and the time as description and
// the instrument "Bulk save", and is written. Returns the store's outcome:
// kSaved or kOnFile when the tone is on file afterwards (stored now, or by
// another program a moment ago); any other with the reason on the message
// line (kDiskFull ends the bulk save).
store::PatchOutcome StoreBulkPatch(int fd, store::PatchRecord* record);

}  // namespace app
