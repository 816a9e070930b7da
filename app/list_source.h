// What the patch list window shows, read from the patch file: the list of
// all patches in instrument order or of one instrument's, through a table of
// 512 records that is a window onto it, read again as the cursor leaves it;
// and the same list narrowed to the patches that hold a text. The screen's
// browser moves through it (screen::ListWindow, screen::ListSearch).
#pragma once

#include "screen/list.h"
#include "store/patch_record.h"

namespace app {

// The table the windows are read into (screen::kListCapacity records); the
// nearest-patches list fills it too.
store::PatchRecord* ListTableRecords();

// Opens the list, mode 0 all patches, 1 those of the instrument, with its
// first window read and its title ("%ld Patches on File", "%ld %s on
// File"); the instrument index is then current. Returns the number of
// entries, 0 when there are none (a file without patches, an instrument
// without any). A list of an instrument is counted whole as it opens.
long OpenListSource(int fd, int mode, const char* instrument, screen::ListWindow* window,
                    char* title, int titleSize);
// screen::ListSearch's narrow for the list opened last.
bool NarrowListSource(screen::ListWindow* window, const char* text, bool interruptible,
                      char* title, int titleSize);
// The records read for the list since it opened (its first window and an
// instrument's count not included): what moving through it cost.
long ListSourceReads();

}  // namespace app
