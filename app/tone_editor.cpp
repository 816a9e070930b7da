#include "app/tone_editor.h"

#include <chrono>
#include <cstring>

#include "app/compare.h"
#include "app/panel.h"
#include "app/patch_commands.h"
#include "midi/juno.h"
#include "midi/pending_parameters.h"
#include "midi/session_state.h"
#include "screen/panel.h"
#include "screen/tone_editor.h"

namespace app {

const uint8_t kNeutralTone[18] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x00,
                                  0x00, 0x40, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x32, 0x10};

namespace {

midi::PendingParameters g_pending;
store::PatchRecord* g_record = nullptr;
// The cursor stays on its control from one edit to the next.
screen::ToneEditorPlace g_place;

void Changed(int parameter, uint8_t value) { g_pending.Set(parameter, value); }

int SendWaiting() {
  if (g_pending.Count() == 0) return -1;
  auto now = midi::SysExClock::now();
  if (now >= midi::SysExSlot()) {
    int parameter = 0;
    uint8_t value = 0;
    g_pending.Take(&parameter, &value);
    midi::SendParameter(parameter, value);
    if (g_pending.Count() == 0) return -1;
    now = midi::SysExClock::now();
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(midi::SysExSlot() - now).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void SendTone(const uint8_t* tone) {
  // A dump puts every parameter in place: what still waited is older.
  g_pending.Clear();
  midi::SendPatch(tone);
}

void ShowHelp() {
  screen::ShowToneEditorHelp();
  ShowPanel(g_record);
}

}  // namespace

void RunToneEditor(int fd, store::PatchRecord* record) {
  g_record = record;
  if (!midi::sessionState.patchValid) {
    std::memcpy(record->tone, kNeutralTone, sizeof kNeutralTone);
    midi::SendPatch(record->tone);
    ShowPanel(record);
  }
  SetEditStart(*record);
  RedrawCompare();

  screen::ToneEditorActions actions;
  actions.changed = Changed;
  actions.sendWaiting = SendWaiting;
  actions.sendTone = SendTone;
  actions.toggleNote = midi::ToggleNote;
  actions.showHelp = ShowHelp;
  g_pending.Clear();
  const bool changed = screen::EditTone(record->tone, CompareOther(), actions, &g_place);
  if (changed || !midi::sessionState.patchValid) {
    midi::sessionState.patchValid = 1;
    midi::sessionState.instrumentSet = static_cast<int16_t>(LookupPatch(fd, record));
    RedrawCompare();
  }
}

}  // namespace app
