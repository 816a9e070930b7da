#include "app/patch_commands.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "app/fatal.h"
#include "app/history_commands.h"
#include "midi/juno.h"
#include "midi/session_state.h"
#include "pc/clock.h"
#include "pc/console.h"
#include "screen/message.h"
#include "screen/panel.h"
#include "store/history.h"
#include "store/library.h"
#include "store/patch_store.h"

namespace app {

namespace {

// Bulk save collects its messages in a buffer of its own, so the main loop's
// buffer is never disturbed.
uint8_t g_bulkReceiveBuffer[midi::kReceiveBufferSize];

bool g_readOnly = false;

// A pair open for reading only refuses every change; saying so before the
// call keeps the refusal from being taken for a failure of the file.
bool SayReadOnly() {
  if (!g_readOnly) return false;
  screen::ShowMessage("%s", kReadOnlyLibrary);
  return true;
}

// The refusals every changing command says in the same words (a full disk
// in the command's own); false for any other outcome. A failure of the file
// ends the run here.
bool SayRefusal(const store::PatchResult& result, int fd, const char* diskFull) {
  switch (result.outcome) {
    case store::PatchOutcome::kInUse:
      screen::ShowMessage(kPatchFileInUse);
      return true;
    case store::PatchOutcome::kNoLocks:
      screen::ShowMessage("No file locks work in %s: the patch file is only read",
                          store::LibraryFolder().c_str());
      return true;
    case store::PatchOutcome::kTooManyOfInstrument:
      screen::ShowMessage(kTooManyOfInstrument);
      return true;
    case store::PatchOutcome::kDiskFull:
      screen::ShowMessage("%s", diskFull);
      return true;
    case store::PatchOutcome::kFailed:
      FatalFileError(result.operation, store::kPatchFileName, fd);
    default:
      return false;
  }
}

std::string StoredCount(int stored) {
  return stored == 1 ? "Bulk save stored 1 patch" : "Bulk save stored " + std::to_string(stored) + " patches";
}

}  // namespace

void SetLibraryReadOnly(bool readOnly) { g_readOnly = readOnly; }
bool LibraryReadOnly() { return g_readOnly; }

void ShowPatchTexts(const store::PatchRecord* record) {
  screen::ShowTextFields(record->description, 60, record->instrument, 10);
}

int LookupPatch(int fd, store::PatchRecord* record) {
  int found = store::FindPatch(fd, record);
  NotePanelPatch(*record, found == 1);
  ShowPatchTexts(record);
  return found;
}

void SavePatch(int fd, store::PatchRecord* record) {
  if (SayReadOnly()) return;
  if (midi::sessionState.instrumentSet == 0 || midi::sessionState.patchValid == 0) {
    screen::ShowMessage("Can't Save: No valid Patch or Instrument must first be set");
    // Which of the two it is, the line above does not say.
    bool noPatch = midi::sessionState.patchValid == 0;
    bool noInstrument = midi::sessionState.instrumentSet == 0;
    screen::ShowMessageDetail("%s", noPatch && noInstrument ? "No patch from the Juno yet, and no instrument set (I)"
                                    : noPatch               ? "No patch from the Juno yet: select one on it"
                                                            : "No instrument set: press I, type one and Enter");
    return;
  }
  store::PatchResult result = store::WritePatch(fd, record);
  if (SayRefusal(result, fd, kDiskFullNotStored)) return;
  NotePanelPatch(*record, true);
  screen::ShowMessage(result.outcome == store::PatchOutcome::kResaved ? "Resaved Patch"
                                                                      : "Saved Patch");
}

void ErasePatch(int fd, store::PatchRecord* record) {
  if (SayReadOnly()) return;
  store::PatchResult result = store::DeletePatch(fd, record);
  if (SayRefusal(result, fd, kDiskFullNotErased)) return;
  if (result.outcome == store::PatchOutcome::kNotOnFile) {
    screen::ShowMessage("Patch is not on file");
    return;
  }
  NotePanelPatch(*record, false);
  screen::ShowTextFields("", 60, "", 10);
  screen::ShowMessage("Erased Patch");
}

store::PatchOutcome StoreBulkPatch(int fd, store::PatchRecord* record) {
  char patch[4];
  screen::FormatPatchNumber(midi::sessionState.patchNumber, patch);
  char when[16];
  std::tm now = pc::LocalDateTime();
  if (std::strftime(when, sizeof when, " %H:%M %d/%m/%y", &now) == 0) when[0] = 0;
  std::snprintf(record->description, sizeof record->description, "%s%s", patch, when);
  std::strncpy(record->instrument, "Bulk save", sizeof record->instrument);
  ShowPatchTexts(record);
  screen::ShowMessage("Saving Patch");
  store::PatchResult result = store::WriteNewPatch(fd, record);
  if (result.outcome == store::PatchOutcome::kSaved || result.outcome == store::PatchOutcome::kOnFile)
    NotePanelPatch(*record, true);
  if (result.outcome == store::PatchOutcome::kSaved) return result.outcome;
  // A write refused as a duplicate looked the tone up again: the panel shows
  // the texts that lookup left (another program's patch, or none).
  ShowPatchTexts(record);
  if (result.outcome != store::PatchOutcome::kOnFile) SayRefusal(result, fd, kDiskFullNotStored);
  return result.outcome;
}

void BulkSave(int fd, store::PatchRecord* record) {
  if (SayReadOnly()) return;
  // Every patch this bulk save stores is one step of the history: one U
  // takes them all back.
  store::BeginStep(fd, "Bulk save");
  struct EndOfStep {
    int fd;
    ~EndOfStep() { store::EndStep(fd); }
  } endOfStep{fd};
  screen::ShowMessage("Select patches on Juno, Press a key to finish");
  // A dump that comes while the last one is being stored (a slow disk, or a
  // patch chosen just after a slider moved) must wait, not be lost.
  midi::HoldExclusiveToHost(true);
  int stored = 0;
  for (;;) {
    if (!midi::ReceiveSysEx(g_bulkReceiveBuffer)) {
      midi::HoldExclusiveToHost(false);
      // What the pass brought, since the panel shows only the last patch.
      screen::ShowMessage("%s", StoredCount(stored).c_str());
      pc::ReadKey();
      return;
    }
    int type = midi::DecodeToneMessage(g_bulkReceiveBuffer, record->tone);
    // Only a patch dump is a patch the user selected. A parameter change is
    // one step of a slider on its way somewhere (a record for every step),
    // the manual settings are no patch memory, and any other message leaves
    // the record as it was, so storing it would store a tone nobody sent
    // (the all-zero one after start-up, or one just erased).
    bool onFile = LookupPatch(fd, record) == 1;
    if (!onFile && type == 0x30) {
      store::PatchOutcome outcome = StoreBulkPatch(fd, record);
      if (outcome == store::PatchOutcome::kSaved) ++stored;
      if (outcome == store::PatchOutcome::kDiskFull) {
        // Every further patch would meet the same full disk: the bulk save
        // ends with the reason shown, and the run goes on.
        midi::HoldExclusiveToHost(false);
        screen::ShowMessageDetail("%s before that", StoredCount(stored).c_str());
        return;
      }
      if (outcome != store::PatchOutcome::kSaved && outcome != store::PatchOutcome::kOnFile)
        continue;  // keep the reason shown
    }
    screen::ShowMessage("Select patches on Juno, Press a key to finish");
  }
}

}  // namespace app
