// Listing the stored patches: all of them in instrument order, or those of
// the current record's instrument, read into a table of 512 records and
// browsed in the list window.
#pragma once

#include "store/patch_record.h"

namespace app {

// 1 when, after the listing, the current record is on file by its tone data.
int ListPatches(int fd, store::PatchRecord* record, int mode);
// Reads up to max records from the current position; returns how many.
int ReadPatches(int fd, store::PatchRecord* table, int max);
// The same, stopping at the first record of another instrument (none: every
// record, as above).
int ReadPatches(int fd, store::PatchRecord* table, int max, const char* instrument);

}  // namespace app
