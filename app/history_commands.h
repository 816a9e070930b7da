// U and Y: the library's history on the panel. Each takes back (or does
// again) one whole step, from this run or an earlier one or a library
// command, says on the message line what it did, and shows the patch it
// brought back.
#pragma once

#include "store/patch_record.h"

namespace app {

void UndoCommand(int fd, store::PatchRecord* record);
void RedoCommand(int fd, store::PatchRecord* record);

// The text a recorded take is kept under in the history.
constexpr const char* kTakeStepText = "Recorded a new sequence";

// Makes a finished take part of the history before it replaces the
// sequence (the recorder's keeper, set at start-up).
void KeepTakesInHistory();

// What the file held for the patch on the panel when the program last
// looked (after a lookup, a save, an erase, U or Y).
void NotePanelPatch(const store::PatchRecord& record, bool onFile);
// Called on the passes of the main loop's wait: when another program (a
// command's undo, an import) has changed the history, and with it the patch
// on the panel, the panel shows the patch as the file now holds it.
void WatchHistory(int fd, store::PatchRecord* record);

// Finishes an undo or redo a killed run left, and trims the history; at
// start-up, quietly (the next U or Y tries again).
void SettleHistoryAtStart(int fd);

}  // namespace app
