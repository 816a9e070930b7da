#include "app/panel.h"

#include "midi/juno.h"
#include "midi/session_state.h"
#include "screen/message.h"
#include "screen/panel.h"

namespace app {

namespace {

void ShowMessageText(const char* text) { screen::ShowMessage("%s", text); }

}  // namespace

void ShowPanel(const store::PatchRecord* record) {
  screen::PanelSettings settings;
  settings.messageType = midi::sessionState.messageType;
  settings.channel = midi::sessionState.channel;
  settings.patchNumber = midi::sessionState.patchNumber;
  settings.auditionNote = midi::sessionState.auditionNote;
  settings.thruOn = midi::sessionState.thruOn;
  settings.setThru = midi::SetThru;
  screen::ShowPatchRecord(reinterpret_cast<const uint8_t*>(record), settings);
}

void ConnectPanelToMessages() {
  midi::JunoDisplay display;
  display.showTone = screen::ShowTone;
  display.showParameter = screen::ShowParameter;
  display.showField = screen::ShowField;
  display.showMessage = ShowMessageText;
  midi::SetJunoDisplay(display);
}

}  // namespace app
