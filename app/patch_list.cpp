#include "app/patch_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/compare.h"
#include "app/fatal.h"
#include "app/list_source.h"
#include "app/near_tone.h"
#include "app/panel.h"
#include "app/patch_commands.h"
#include "midi/juno.h"
#include "midi/session_state.h"
#include "screen/list.h"
#include "screen/message.h"
#include "store/patch_store.h"

namespace app {

namespace {

char* AsBytes(store::PatchRecord* r) { return reinterpret_cast<char*>(r); }

store::PatchRecord g_scratch;

void MarkB(const uint8_t* record) {
  store::PatchRecord b;
  std::memcpy(&b, record, sizeof b);
  MarkCompareTone(b);
}

// Browses the window and takes what was chosen.
void Browse(store::PatchRecord* record, screen::ListWindow& window, const screen::ListSearch* search) {
  screen::ListActions actions;
  actions.sendPatch = midi::SendPatch;
  actions.toggleNote = midi::ToggleNote;
  actions.markCompare = MarkB;
  const uint8_t* chosen = screen::BrowseList(window, actions, search);
  if (chosen) {
    std::memcpy(record, chosen, sizeof *record);
    midi::sessionState.instrumentSet = 1;
    midi::sessionState.patchValid = 1;
  } else {
    midi::SendPatch(record->tone);
  }
  ShowPanel(record);
}

// Leaves the file as every other command expects it: the tone index
// current, and the record looked up.
int Finish(int fd, store::PatchRecord* record) {
  keydesc key;
  store::SetPrimaryKey(&key);
  if (isstart(fd, &key, 0, AsBytes(&g_scratch), ISFIRST) < 0) {
    FatalFileError("ListPatches - isstart", store::kPatchFileName, fd);
  }
  return LookupPatch(fd, record);
}


}  // namespace

int ReadPatches(int fd, store::PatchRecord* table, int max) {
  return ReadPatches(fd, table, max, nullptr);
}

int ReadPatches(int fd, store::PatchRecord* table, int max, const char* instrument) {
  int i = 0;
  while (i < max) {
    if (isread(fd, reinterpret_cast<char*>(&table[i]), ISNEXT) < 0) {
      if (iserrno == kIsamEndOfFile) break;
      FatalFileError("ReadPatches - isread ISNEXT", store::kPatchFileName, fd);
    }
    if (instrument && std::memcmp(table[i].instrument, instrument, 11) != 0) break;
    ++i;
  }
  return i;
}

int ListPatches(int fd, store::PatchRecord* record, int mode) {
  screen::ListWindow window;
  char title[128];
  if (OpenListSource(fd, mode, record->instrument, &window, title, sizeof title) == 0) {
    if (mode == 0)
      screen::ShowMessage("The Patch file is empty");
    else
      // At most the field: a record from a damaged file may lack its terminator.
      screen::ShowMessage("No Patches of %.10s", record->instrument);
  } else {
    screen::ListSearch search;
    search.narrow = NarrowListSource;
    screen::DrawListWindow(title, screen::ListNumberWidth(window.count));
    Browse(record, window, &search);
  }
  return Finish(fd, record);
}

int ListNearestPatches(int fd, store::PatchRecord* record) {
  store::PatchRecord* table = ListTableRecords();
  int n = NearestOnFile(fd, record->tone, table, screen::kListCapacity);
  if (n == 0) {
    // Nothing but the tone itself, or nothing at all.
    g_scratch = *record;
    screen::ShowMessage(store::FindPatch(fd, &g_scratch) ? "No other Patches on File"
                                                         : "The Patch file is empty");
    return Finish(fd, record);
  }
  char title[128];
  if (record->description[0] != 0)
    std::snprintf(title, sizeof title, "Nearest to %.60s", record->description);
  else
    std::snprintf(title, sizeof title, "Nearest to the tone on the panel");
  screen::ListWindow window;
  window.table = reinterpret_cast<const uint8_t*>(table);
  window.count = window.filled = n;
  screen::DrawListWindow(title, screen::ListNumberWidth(n));
  Browse(record, window, nullptr);
  return Finish(fd, record);
}

}  // namespace app
