#include "app/history_commands.h"

#include <cstring>

#include "app/fatal.h"
#include "app/panel.h"
#include "app/patch_commands.h"
#include "midi/juno.h"
#include "midi/sequence.h"
#include "pc/clock.h"
#include "midi/session_state.h"
#include "screen/message.h"
#include "store/history.h"
#include "store/library.h"
#include "store/patch_store.h"

namespace app {

namespace {

// The patch on the panel as the file held it: its slot, all zero when it
// was not on file; `noted` false before the first lookup.
store::Slot g_panelStored{};
bool g_noted = false;
int64_t g_historyMark = -1;
uint32_t g_lastWatch = 0;
// About twice a second: a look at the annex's length costs a system call.
constexpr uint32_t kWatchTicks = 9;

void Say(const store::HistoryResult& result, bool undo, int fd, store::PatchRecord* record) {
  const char* verb = undo ? "Undone" : "Redone";
  switch (result.outcome) {
    case store::HistoryOutcome::kDone:
      if (result.hasRecord) {
        // The patch it brought back (or, for a patch taken off the file,
        // its tone with empty texts) becomes the current one. Another tone
        // goes to the instrument as well, as a patch chosen from the list
        // does: what A plays and S saves is what the panel shows.
        bool otherTone = std::memcmp(record->tone, result.record.tone, sizeof record->tone) != 0;
        *record = result.record;
        midi::sessionState.patchValid = 1;
        midi::sessionState.instrumentSet = result.onFile ? 1 : 0;
        NotePanelPatch(*record, result.onFile);
        ShowPanel(record);
        if (otherTone) midi::SendPatch(record->tone);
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

void NotePanelPatch(const store::PatchRecord& record, bool onFile) {
  g_panelStored = onFile ? store::SlotOf(record) : store::Slot{};
  std::memcpy(g_panelStored.data(), record.tone, sizeof record.tone);
  g_noted = true;
}

void WatchHistory(int fd, store::PatchRecord* record) {
  uint32_t now = pc::BiosTicks();
  if (now - g_lastWatch < kWatchTicks) return;
  g_lastWatch = now;
  int64_t mark = store::HistoryMark(fd);
  if (mark < 0 || mark == g_historyMark) return;  // unreadable now: looked at again next time
  bool first = g_historyMark < 0;
  g_historyMark = mark;
  if (first || !g_noted || !midi::sessionState.patchValid) return;
  if (std::memcmp(g_panelStored.data(), record->tone, sizeof record->tone) != 0) return;
  store::PatchRecord stored = *record;
  bool onFile = store::FindPatch(fd, &stored) == 1;
  store::Slot slot = onFile ? store::SlotOf(stored) : store::Slot{};
  std::memcpy(slot.data(), record->tone, sizeof record->tone);
  // The program's own changes moved the mark too; only another's change of
  // this very patch is shown (texts being typed are kept otherwise).
  if (slot == g_panelStored) return;
  *record = stored;
  midi::sessionState.instrumentSet = onFile ? 1 : 0;
  NotePanelPatch(*record, onFile);
  ShowPatchTexts(record);
}

void KeepTakesInHistory() { midi::SetTakeKeeper(KeepTake); }

void SettleHistoryAtStart(int fd) {
  if (!LibraryReadOnly()) store::SettleHistory(fd);
  // The watch's starting point: a change another program makes from here
  // on is one to show, however soon after the start it comes.
  g_historyMark = store::HistoryMark(fd);
}

}  // namespace app
