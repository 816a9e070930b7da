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
  settings.messageType = sessionState.messageType;
  settings.channel = sessionState.channel;
  settings.patchNumber = sessionState.patchNumber;
  settings.auditionNote = sessionState.auditionNote;
  settings.thruOn = sessionState.thruOn;
  settings.setThru = SetThru;
  ShowPatchRecord(reinterpret_cast<const uint8_t*>(record), settings);
}

void ConnectPanelToMessages() {
  JunoDisplay display;
  display.showTone = ShowTone;
  display.showParameter = ShowParameter;
  display.showField = ShowField;
  display.showMessage = ShowMessageText;
  SetJunoDisplay(display);
}
