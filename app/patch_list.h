// Listing the stored patches: all of them in instrument order, or those of
// the current record's instrument, browsed in the list window. The list
// reaches every patch: a table of 512 records is the window onto it, read
// again from the file as the cursor moves past its ends; '/' narrows it to
// the patches that hold a text. And the patches nearest a tone.
#pragma once

#include "store/patch_record.h"

namespace app {

// 1 when, after the listing, the current record is on file by its tone data.
int ListPatches(int fd, store::PatchRecord* record, int mode);
// The patches nearest the record's tone (the tone itself left out), nearest
// first, in the list window; as ListPatches after it.
int ListNearestPatches(int fd, store::PatchRecord* record);
// Reads up to max records from the current position; returns how many.
int ReadPatches(int fd, store::PatchRecord* table, int max);
// The same, stopping at the first record of another instrument (none: every
// record, as above).
int ReadPatches(int fd, store::PatchRecord* table, int max, const char* instrument);

}  // namespace app
