// The tone editor on the front panel: a cursor over the panel's controls in
// their left-to-right order, keys that change the control under it, and
// the edit's own undo and redo.
//
// Keys: Left/Right (and Tab/Shift-Tab) choose a control; Up/Down one step;
// PgUp/PgDn a big step (8 on a slider); Home/End the ends of the range;
// two hexadecimal digits set a slider exactly; Space the next setting of a
// switch; U undoes the last change and Y redoes it; R puts back the tone
// the edit started from; Enter sounds or silences the audition note; H the
// editor's help; Escape leaves. The message line names the control under
// the cursor and its value; the command bar shows these keys while the
// editor is open, and the panel's own when it closes.
//
// Every change is handed to the actions as the parameter that changed
// (newest value wins: the caller queues them and sends them at the wire's
// pace). What happens on the instrument is passed in, as for the patch
// list: the screen layer does not talk to the interface.
#pragma once

#include <cstdint>

namespace screen {

struct ToneEditorActions {
  // A parameter (0-17) took a new value: to be sent, the newest value winning.
  void (*changed)(int parameter, uint8_t value) = nullptr;
  // Sends what may leave now; the milliseconds until more may, or -1 when
  // nothing waits.
  int (*sendWaiting)() = nullptr;
  // The whole tone to the instrument as a dump (what waits is dropped first).
  void (*sendTone)(const uint8_t* tone) = nullptr;
  void (*toggleNote)() = nullptr;
  // The editor's help, then the panel drawn again from the current record.
  void (*showHelp)() = nullptr;
};

// The control the cursor starts on and stays on between edits.
struct ToneEditorPlace {
  int control = 0;
};

// Edits the 18 bytes in place until Escape; other (or nullptr) is the tone
// compared with, whose marks follow each change. Returns whether the tone
// differs from the one it started as. Nothing that waits to be sent is left
// when it returns.
bool EditTone(uint8_t* tone, const uint8_t* other, const ToneEditorActions& actions,
              ToneEditorPlace* place);

// The editor's command bar (rows 24 and 25) and its help page, for tests
// and the help key.
void DrawToneEditorBar();
void ShowToneEditorHelp();

}  // namespace screen
