#include "app/patch_list.h"

#include <cstdio>
#include <cstring>

#include "app/compare.h"
#include "app/fatal.h"
#include "app/panel.h"
#include "app/patch_commands.h"
#include "midi/juno.h"
#include "midi/session_state.h"
#include "screen/list.h"
#include "screen/message.h"
#include "store/patch_store.h"

namespace app {

namespace {

// One listing's records; taken statically so a listing never allocates.
store::PatchRecord ListTable[screen::kListCapacity];

const uint8_t* TableBytes() { return reinterpret_cast<const uint8_t*>(ListTable); }

void MarkB(const uint8_t* record) {
  store::PatchRecord b;
  std::memcpy(&b, record, sizeof b);
  MarkCompareTone(b);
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
  keydesc key;
  store::SetInstrumentKey(&key);
  int n = 0;
  char title[128] = "";
  // A failed start and a start with nothing to read are the same to the user.
  if (mode == 0) {
    dictinfo info{};
    isindexinfo(fd, &info, 0);
    if (isstart(fd, &key, 0, reinterpret_cast<char*>(ListTable), ISFIRST) >= 0)
      n = ReadPatches(fd, ListTable, screen::kListCapacity);
    if (n == 0)
      screen::ShowMessage("The Patch file is empty");
    else
      std::snprintf(title, sizeof title, "%ld Patches on File", static_cast<long>(info.nrecords));
  } else {
    if (isstart(fd, &key, 0, reinterpret_cast<char*>(record), ISEQUAL) >= 0)
      n = ReadPatches(fd, ListTable, screen::kListCapacity, record->instrument);
    if (n == 0)
      // At most the field: a record from a damaged file may lack its terminator.
      screen::ShowMessage("No Patches of %.10s", record->instrument);
    else
      std::snprintf(title, sizeof title, "%ld %.10s on File", static_cast<long>(n), record->instrument);
  }
  if (n > 0) {
    screen::DrawListWindow(title);
    screen::ListActions actions;
    actions.sendPatch = midi::SendPatch;
    actions.toggleNote = midi::ToggleNote;
    actions.markCompare = MarkB;
    const uint8_t* chosen = screen::BrowseList(TableBytes(), n, actions);
    if (chosen) {
      std::memcpy(record, chosen, sizeof *record);
      midi::sessionState.instrumentSet = 1;
      midi::sessionState.patchValid = 1;
    } else {
      midi::SendPatch(record->tone);
    }
    ShowPanel(record);
  }
  store::SetPrimaryKey(&key);
  if (isstart(fd, &key, 0, reinterpret_cast<char*>(ListTable), ISFIRST) < 0) {
    FatalFileError("ListPatches - isstart", store::kPatchFileName, fd);
  }
  return LookupPatch(fd, record);
}

}  // namespace app
