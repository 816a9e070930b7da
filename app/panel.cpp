#include "app/panel.h"

#include "midi/juno.h"
#include "midi/session_state.h"
#include "screen/message.h"
#include "screen/panel.h"

namespace {

void ShowMessageText(const char* text) { ShowMessage("%s", text); }

}  // namespace

void ShowPanel(const PatchRecord* record) {
  PanelSettings settings;
  settings.messageType = midi::sessionState.messageType;
  settings.channel = midi::sessionState.channel;
  settings.patchNumber = midi::sessionState.patchNumber;
  settings.auditionNote = midi::sessionState.auditionNote;
  settings.thruOn = midi::sessionState.thruOn;
  settings.setThru = midi::SetThru;
  ShowPatchRecord(reinterpret_cast<const uint8_t*>(record), settings);
}

void ConnectPanelToMessages() {
  midi::JunoDisplay display;
  display.showTone = ShowTone;
  display.showParameter = ShowParameter;
  display.showField = ShowField;
  display.showMessage = ShowMessageText;
  midi::SetJunoDisplay(display);
}
