#include "app/commands.h"

#include <cstdio>

#include "app/compare.h"
#include "app/history_commands.h"
#include "app/panel.h"
#include "app/patch_commands.h"
#include "app/patch_list.h"
#include "app/tone_editor.h"
#include "midi/juno.h"
#include "midi/sequence.h"
#include "midi/session_state.h"
#include "pc/console.h"
#include "screen/message.h"
#include "screen/panel.h"
#include "screen/title.h"
#include "store/patch_store.h"

namespace app {

namespace {

constexpr const char* kSequenceFile = "DadoZado.seq";

void EnterChannel() {
  char text[3];
  std::snprintf(text, sizeof text, "%2d", (midi::sessionState.channel & 0x0F) + 1);
  if (screen::EditField(0, text, sizeof text) == 1) {
    int channel = 0;
    if (std::sscanf(text, "%d", &channel) == 1 && channel >= 1 && channel <= 16) {
      midi::sessionState.channel = static_cast<uint8_t>(channel - 1);
    }
  }
  // Always show the channel in force, also after Escape blanked the field.
  screen::ShowField(0, midi::sessionState.channel);
}

void EnterDescription(store::PatchRecord* record) {
  if (screen::EditField(5, record->description, sizeof record->description) == 1) {
    store::ZeroFillField(record->description, sizeof record->description);
  }
}

void EnterInstrument(store::PatchRecord* record) {
  if (screen::EditField(4, record->instrument, sizeof record->instrument) == 1) {
    NormaliseInstrument(record);
    midi::sessionState.instrumentSet = 1;
    ShowPatchTexts(record);
  }
}

}  // namespace

int InterpretKey(int fd, int keyCode, store::PatchRecord* record) {
  int key = keyCode & 0xFF;
  // Alt with a typewriter key arrives as the PC gave it, prefix 0 and the
  // Alt scan code. No command is an Alt key, and such a scan code must not
  // act as the code it equals: Alt+] is 0x1B, Escape, and Alt+1 to Alt+3
  // would fold to letters.
  if (pc::LastKeyWasScanCode() && pc::IsAltKeyScanCode(static_cast<uint8_t>(key))) return 0;
  if (key >= 0x61 && key <= 0x7A) key -= 0x20;
  switch (key) {
    case 'A': midi::ToggleNote(); break;
    case 'B': BulkSave(fd, record); break;
    case 'C': EnterChannel(); break;
    case 'D': EnterDescription(record); break;
    case 'E': ErasePatch(fd, record); break;
    case 'F':
      if (midi::sessionState.instrumentSet) ListPatches(fd, record, 1);
      break;
    case 'H':
      screen::ShowHelp();
      ShowPanel(record);
      break;
    case 'I': EnterInstrument(record); break;
    case 'J': midi::JumblePatch(record->tone); break;
    case 'K': ListNearestPatches(fd, record); break;
    case 'L': ListPatches(fd, record, 0); break;
    case 'M': RunToneEditor(fd, record); break;
    case 'N': midi::NextNote(); break;
    case 'P': midi::PlaySequence(kSequenceFile); break;
    case 'Q': return 1;
    case 'R': midi::RecordSequence(kSequenceFile); break;
    case 'S': SavePatch(fd, record); break;
    case 'T':
      midi::sessionState.thruOn = midi::sessionState.thruOn ? 0 : 1;
      midi::SetThru(midi::sessionState.thruOn);
      break;
    case 'U': UndoCommand(fd, record); break;
    case 'Y': RedoCommand(fd, record); break;
    case 'X': SwapCompare(fd, record); break;
    case 0x1B: return 1;
    default: break;
  }
  return 0;
}

}  // namespace app
