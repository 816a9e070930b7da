/*
 * Joins the screen's drawing to the session state and the instrument's messages. A full draw
 * copies the session's values into the panel settings, while tone and parameter messages arrive
 * through the callbacks registered here; each of these paths redraws the comparison last.
 */
#include "app/panel.h"

#include "app/compare.h"
#include "midi/juno.h"
#include "midi/session_state.h"
#include "screen/message.h"
#include "screen/panel.h"

namespace app {

namespace {

// The fixed format keeps a percent sign in the text from being read as a conversion.
void ShowMessageText(const char* text) { screen::ShowMessage("%s", text); }

// The instrument's messages redraw the tone; a comparison follows them.
void ShowToneCompared(uint8_t messageType, uint8_t channel, uint8_t patchNumber, const uint8_t* data) {
  screen::ShowTone(messageType, channel, patchNumber, data);
  RedrawCompare();
}

void ShowParameterCompared(int parameter, uint8_t value) {
  screen::ShowParameter(parameter, value);
  RedrawCompare();
}

}  // namespace

void ShowPanel(const store::PatchRecord* record) {
  screen::PanelSettings settings;
  settings.messageType = midi::sessionState.messageType;
  settings.channel = midi::sessionState.channel;
  settings.patchNumber = midi::sessionState.patchNumber;
  settings.auditionNote = midi::sessionState.auditionNote;
  settings.thruOn = midi::sessionState.thruOn;
  settings.setThru = midi::SetThru;
  // The record is passed as raw bytes, so the drawing depends on PatchRecord's field layout.
  screen::ShowPatchRecord(reinterpret_cast<const uint8_t*>(record), settings);
  RedrawCompare();
}

void ConnectPanelToMessages() {
  midi::JunoDisplay display;
  display.showTone = ShowToneCompared;
  display.showParameter = ShowParameterCompared;
  // Registered directly, without the comparison redraw that the two wrappers above add.
  display.showField = screen::ShowField;
  display.showMessage = ShowMessageText;
  midi::SetJunoDisplay(display);
}

}  // namespace app
