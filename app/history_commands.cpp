#include "app/history_commands.h"

#include "app/fatal.h"
#include "app/panel.h"
#include "app/patch_commands.h"
#include "midi/sequence.h"
#include "midi/session_state.h"
#include "screen/message.h"
#include "store/history.h"
#include "store/library.h"
#include "store/patch_store.h"

namespace app {

namespace {

void Say(const store::HistoryResult& result, bool undo, int fd, store::PatchRecord* record) {
  const char* verb = undo ? "Undone" : "Redone";
  switch (result.outcome) {
    case store::HistoryOutcome::kDone:
      if (result.hasRecord) {
        // The patch it brought back (or, for a patch taken off the file,
        // its tone with empty texts) becomes the current one.
        *record = result.record;
        midi::sessionState.patchValid = 1;
        midi::sessionState.instrumentSet = result.onFile ? 1 : 0;
        ShowPanel(record);
      }
      screen::ShowMessage("%s: %s", verb, result.step.Title().c_str());
      return;
    case store::HistoryOutcome::kNothing:
      screen::ShowMessage(undo ? "Nothing to undo" : "Nothing to redo");
      return;
    case store::HistoryOutcome::kChangedSince:
      screen::ShowMessage("Not %s: changed since by another program", undo ? "undone" : "redone");
      return;
    case store::HistoryOutcome::kInUse:
      screen::ShowMessage(kPatchFileInUse);
      return;
    case store::HistoryOutcome::kNoLocks:
      screen::ShowMessage("No file locks work in %s: the patch file is only read",
                          store::LibraryFolder().c_str());
      return;
    case store::HistoryOutcome::kDiskFull:
      if (result.unfinished)
        screen::ShowMessage("Disk full: the %s is finished by the next U or Y", undo ? "undo" : "redo");
      else
        screen::ShowMessage("Disk full: nothing was %s", undo ? "undone" : "redone");
      return;
    case store::HistoryOutcome::kFailed:
      FatalFileError(result.operation, store::kPatchFileName, fd);
  }
}

bool KeepTake(const char* takeFile, const char* sequence) {
  // A take the history cannot keep (no library open for writing, a disk
  // without room) still replaces the sequence: it is what was just played.
  if (patchFileDescriptor >= 0 && !LibraryReadOnly())
    store::RecordTake(patchFileDescriptor, sequence, takeFile, kTakeStepText);
  return true;
}

}  // namespace

void UndoCommand(int fd, store::PatchRecord* record) {
  if (LibraryReadOnly()) {
    screen::ShowMessage("%s", kReadOnlyLibrary);
    return;
  }
  Say(store::UndoStep(fd), true, fd, record);
}

void RedoCommand(int fd, store::PatchRecord* record) {
  if (LibraryReadOnly()) {
    screen::ShowMessage("%s", kReadOnlyLibrary);
    return;
  }
  Say(store::RedoStep(fd), false, fd, record);
}

void KeepTakesInHistory() { midi::SetTakeKeeper(KeepTake); }

void SettleHistoryAtStart(int fd) {
  if (!LibraryReadOnly()) store::SettleHistory(fd);
}

}  // namespace app
