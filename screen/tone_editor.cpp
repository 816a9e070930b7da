/*
 * Lets the user change a tone in place from the keyboard while the panel and the instrument
 * follow. EditTone builds an Editor, whose Run loop takes the queued keys, lets waiting changes go
 * out through the actions, and sleeps until a wake or a timeout. Keys that alter the tone lead to
 * Changed, which compares it with a snapshot taken beforehand and draws and hands over just the
 * bytes that differ. The rows the editor draws over are saved before its first drawing and put
 * back on leaving.
 */
#include "screen/tone_editor.h"

#include <cctype>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "pc/console.h"
#include "pc/wake.h"
#include "screen/compare.h"
#include "screen/message.h"
#include "screen/panel.h"
#include "screen/text_out.h"
#include "tone/controls.h"
#include "tone/tone.h"

namespace screen {

using screen_internal::kBottomLeft;
using screen_internal::kBottomRight;
using screen_internal::kDoubleBar;
using screen_internal::kDoubleRule;
using screen_internal::kTopLeft;
using screen_internal::kTopRight;
using screen_internal::PutAt;
using screen_internal::PutCharAt;
using screen_internal::Repeat;
using screen_internal::SetColours;

namespace {

constexpr int kCursorRow = 19;  // blank on the panel: the cursor's mark stands under the control
constexpr uint8_t kCursorMark = 30;  // CP437 up-pointing triangle
constexpr int kModifiedRow = 2;
constexpr int kModifiedColumn = 62;
constexpr int kBigSliderStep = 8;
// Changes kept for undo; the oldest go first beyond that.
constexpr size_t kHistoryLimit = 4096;

constexpr uint8_t kEscape = 27;
constexpr uint8_t kEnter = 13;
constexpr uint8_t kTab = 9;
constexpr uint8_t kSpace = 32;
// The kScan values are second codes, which follow a 0 or 0xE0; they mean something only inside
// Extended, since as first codes many of them are letters.
constexpr uint8_t kScanShiftTab = 0x0F;
constexpr uint8_t kScanHome = 0x47;
constexpr uint8_t kScanUp = 0x48;
constexpr uint8_t kScanPgUp = 0x49;
constexpr uint8_t kScanLeft = 0x4B;
constexpr uint8_t kScanRight = 0x4D;
constexpr uint8_t kScanEnd = 0x4F;
constexpr uint8_t kScanDown = 0x50;
constexpr uint8_t kScanPgDn = 0x51;

// The bar: label texts in the panel's style, the first non-blank character
// of each its key, each row covering columns 1 to 79.
const char* const kBarRow24[] = {" \x1B\x1A/Tab Control \xBA", " \x18\x19 Step \xBA", " PgUp/PgDn Big Step \xBA",
                                 " Home/End Ends \xBA", " 0-F Value "};
// In these strings a hexadecimal escape swallows every hex digit after it, so the character
// following one must not be 0-9 or A-F.
const char* const kBarRow25[] = {" Space Switch \xBA", " U Undo \xBA", " Y Redo \xBA", " R Revert \xBA",
                                 " Enter Note \xBA", " H Help \xBA", " Esc Leave "};
constexpr int kBarWidth = 79;

// The 21 lines fill rows 2 to 22 of the help page exactly. One more would land on row 23 and be
// overwritten by the bottom rule, and a line over 78 characters is cut.
const char* const kHelpLines[] = {
    " Tone Editor - every change is sent to the Juno at once as it is made.",
    "",
    " \x1B \x1A  Tab Shift-Tab - Chooses the slider or switch to change, left to right",
    "                     across the panel; the message line names it and its value.",
    " \x18 \x19              - Moves the slider one step, or the switch to its next",
    "                     or previous setting.",
    " PgUp PgDn         - Moves the slider eight steps.",
    " Home End          - Moves the control to the bottom or the top of its range.",
    " 0-9 A-F           - Two hexadecimal digits set the slider exactly (00 to 7F).",
    " Space             - Steps the switch to its next setting.",
    " U                 - Undo: takes back the last change of this edit.",
    " Y                 - Redo: makes the change taken back again.",
    " R                 - Revert: puts back the tone the edit started from.",
    " Enter             - Plays the audition note until pressed again.",
    " H                 - This help.",
    " Escape            - Leaves the editor; the edited tone stays on the panel",
    "                     as (Modified), and S saves it as a new patch.",
    "",
    " While a tone B is set (B in the patch list, or the tone the edit started",
    " from), its knobs stand beside the sliders and the value row shows the",
    " difference; X on the panel switches between A and B.",
};
constexpr int kHelpTextWidth = 78;

struct Cells {
  pc::Cell cells[pc::kScreenColumns];
};

// Screen columns count from 1 and the array from 0, hence the c + 1 here and in RestoreRow.
Cells SaveRow(int row) {
  Cells saved;
  for (int c = 0; c < pc::kScreenColumns; ++c) saved.cells[c] = pc::ScreenCell(row, c + 1);
  return saved;
}

// Leaves the console set to the colours of the last cell written, so a caller that draws next must
// set its own.
void RestoreRow(int row, const Cells& saved) {
  for (int c = 0; c < pc::kScreenColumns; ++c) {
    if (row == pc::kScreenRows && c == pc::kScreenColumns - 1) break;  // never the last cell
    const pc::Cell& cell = saved.cells[c];
    SetColours(cell.colour, cell.background);
    PutCharAt(row, c + 1, cell.character);
  }
}

// Pads the last label so that the row reaches column 79, then places each label where the one
// before it ends. The labels of row 24 come to 75 characters, so its last one gets 4 blanks. The
// padding must be done before the entries are built, because they hold c_str pointers into texts.
void DrawBarRow(int row, const char* const* labels, int count) {
  std::vector<std::string> texts(labels, labels + count);
  int width = 0;
  for (const std::string& t : texts) width += static_cast<int>(t.size());
  if (width < kBarWidth) texts.back().append(static_cast<size_t>(kBarWidth - width), ' ');
  std::vector<FieldEntry> entries;
  int column = 1;
  for (const std::string& t : texts) {
    entries.push_back({t.c_str(), row, column, 0, 0, 0});
    column += static_cast<int>(t.size());
  }
  pc::SetBackgroundColour(1);
  DrawFieldLabels(entries.data(), static_cast<int>(entries.size()));
}

bool IsHexDigit(int key) { return std::isxdigit(key) != 0; }
// Valid only for keys that pass IsHexDigit: 'f' gives 'F' - 'A' + 10 = 15.
int HexValue(int key) { return std::isdigit(key) ? key - '0' : std::toupper(key) - 'A' + 10; }

class Editor {
 public:
  // Keeps references to the caller's tone, actions and place, which must outlive the editor. The
  // starting tone is stored twice: in start_ for Revert and Leave, and as the first history entry,
  // so that the first change can be undone. A control number out of range goes back to 0.
  Editor(uint8_t* tone, const uint8_t* other, const ToneEditorActions& actions, ToneEditorPlace* place)
      : tone_(tone), other_(other), actions_(actions), place_(place) {
    std::memcpy(start_, tone, sizeof start_);
    history_.push_back(Snapshot());
    if (place_->control < 0 || place_->control >= tone::kControlCount) place_->control = 0;
  }

  bool Run() {
    // Must be read before anything is drawn: it tells whether the tone already counted as
    // modified, in which case the mark is never erased.
    modifiedAtStart_ = pc::ScreenCell(kModifiedRow, kModifiedColumn).character == '(';
    SaveScreen();
    DrawFrame();
    for (;;) {
      // Every key already typed is taken before the screen is shown and
      // before anything is sent: a held key costs one drawing and one
      // message per parameter, however many repeats it queued.
      while (pc::KeyArrived()) {
        if (!Key(pc::ReadArrivedKey())) return Leave();
      }
      // This call both sends what may go now and tells how long to wait before calling again.
      int waitMs = actions_.sendWaiting ? actions_.sendWaiting() : -1;
      // The ticket is taken before the last look for a key, so it predates anything that arrives
      // between that look and the wait.
      uint64_t ticket = pc::WakeTicket();
      if (pc::KeyWaiting()) continue;  // shows the screen
      if (waitMs < 0) {
        pc::WaitForWake(ticket, 1000);
      } else {
        pc::WaitForWake(ticket, waitMs < 1 ? 1 : waitMs);
      }
    }
  }

 private:
  struct State {
    uint8_t tone[tone::kPatchDataSize];
  };

  // Copies the whole tone rather than one byte, because several controls can share a byte.
  State Snapshot() const {
    State s;
    std::memcpy(s.tone, tone_, sizeof s.tone);
    return s;
  }

  // Must run while the panel's own rows are showing; after DrawFrame it would save the editor's
  // bar and cursor mark instead.
  void SaveScreen() {
    savedCursorRow_ = SaveRow(kCursorRow);
    savedBar24_ = SaveRow(24);
    savedBar25_ = SaveRow(25);
  }

  void DrawFrame() {
    DrawToneEditorBar();
    DrawCursor();
    ShowControl();
  }

  // The result compares bytes, not key presses: a slider moved from 40 to 41 and back counts as
  // unchanged, and the mark is then erased.
  bool Leave() {
    // What waits is sent before the panel goes back to its commands.
    for (int ms = Send(); ms >= 0; ms = Send()) {
      uint64_t ticket = pc::WakeTicket();
      pc::WaitForWake(ticket, ms < 1 ? 1 : ms);
    }
    RestoreRow(kCursorRow, savedCursorRow_);
    RestoreRow(24, savedBar24_);
    RestoreRow(25, savedBar25_);
    ClearMessageLine();
    const bool changed = std::memcmp(tone_, start_, sizeof start_) != 0;
    if (!changed) EraseModified();
    return changed;
  }

  int Send() { return actions_.sendWaiting ? actions_.sendWaiting() : -1; }

  // Putting the whole row back removes the old mark wherever it stood, so Move needn't remember
  // the previous column.
  void DrawCursor() {
    RestoreRow(kCursorRow, savedCursorRow_);
    SetColours(14, 0);
    PutCharAt(kCursorRow, tone::kControls[place_->control].column, kCursorMark);
  }

  void ShowControl() {
    const int control = place_->control;
    std::string value = tone::ControlValueText(tone_, control);
    // After a first digit 3 the message shows "3_" until the second digit or another key arrives.
    if (firstDigit_ >= 0) value = std::string(1, "0123456789ABCDEF"[firstDigit_]) + "_";
    ShowMessage("%s: %s", tone::kControls[control].name, value.c_str());
  }

  // false: leave.
  bool Key(int key) {
    // The second code has to be taken here: Up's 0x48 is also the letter H and would otherwise
    // open the help.
    if (key == 0 || key == 0xE0) return Extended(pc::ReadArrivedKey());
    // Digits are tested before the commands, so A-F can't serve as command letters on a slider. On
    // a switch they fall through to the default case and do nothing.
    if (IsHexDigit(key) && tone::kControls[place_->control].kind != tone::ControlKind::kSwitch) {
      if (firstDigit_ < 0) {
        firstDigit_ = HexValue(key);
        ShowControl();
      } else {
        // 3 then F gives 3 * 16 + 15 = 63, or 3F. FF gives 255, which tone::SetControlValue brings
        // down to the slider's top.
        const int value = firstDigit_ * 16 + HexValue(key);
        firstDigit_ = -1;
        SetValue(value);
      }
      return true;
    }
    // Remembered before the digit is cleared, so that the default case knows a half-typed value is
    // on show.
    const bool typing = firstDigit_ >= 0;
    firstDigit_ = -1;
    switch (std::toupper(key)) {
      case kEscape: return false;
      case kTab: Move(1); break;
      case kSpace:
        if (tone::kControls[place_->control].kind == tone::ControlKind::kSwitch) {
          const int steps = tone::kControls[place_->control].steps;
          // Space wraps round, unlike Up, which stops at the last setting: from chorus II, (2 + 1)
          // % 3 = 0 is OFF.
          SetValue((Value() + 1) % steps);
        }
        break;
      case 'U': Undo(); break;
      case 'Y': Redo(); break;
      case 'R': Revert(); break;
      case kEnter:
        if (actions_.toggleNote) actions_.toggleNote();
        break;
      case 'H':
        if (actions_.showHelp) {
          actions_.showHelp();
          // The help callback has drawn the panel afresh, so its rows are saved again before the
          // editor draws over them.
          SaveScreen();
          RedrawAfterHelp();
        }
        break;
      default:
        if (typing) ShowControl();  // the half-typed value is dropped
        break;
    }
    return true;
  }

  // Any of these keys drops a half-typed digit. The sums below may step past either end;
  // tone::SetControlValue limits them, and SetValue then finds no difference and records nothing.
  bool Extended(int scan) {
    firstDigit_ = -1;
    const tone::Control& c = tone::kControls[place_->control];
    const int big = c.kind == tone::ControlKind::kSlider ? kBigSliderStep : 1;
    switch (scan) {
      case kScanLeft:
      case kScanShiftTab: Move(-1); break;
      case kScanRight: Move(1); break;
      case kScanUp: SetValue(Value() + 1); break;
      case kScanDown: SetValue(Value() - 1); break;
      case kScanPgUp: SetValue(Value() + big); break;
      case kScanPgDn: SetValue(Value() - big); break;
      case kScanHome: SetValue(0); break;
      case kScanEnd: SetValue(c.steps - 1); break;
      default: ShowControl(); break;
    }
    return true;
  }

  int Value() const { return tone::ControlValue(tone_, place_->control); }

  void Move(int delta) {
    // The count is added first because the remainder of a negative number is negative in C++: from
    // control 0 of 24, (0 - 1 + 24) % 24 = 23.
    place_->control = (place_->control + delta + tone::kControlCount) % tone::kControlCount;
    DrawCursor();
    ShowControl();
  }

  // A value that leaves every byte as it was makes no history entry and sends nothing. Record must
  // follow the write, since it stores the tone as it now stands.
  void SetValue(int value) {
    State before = Snapshot();
    tone::SetControlValue(tone_, place_->control, value);
    if (std::memcmp(before.tone, tone_, sizeof before.tone) == 0) {
      ShowControl();
      return;
    }
    Record();
    Changed(before.tone, true);
  }

  // A new change discards whatever could still be redone: with four states and at_ at 1, two are
  // kept, the new one is added and at_ becomes 2. The limit counts states, not changes, so at most
  // 4095 steps can be undone.
  void Record() {
    history_.resize(at_ + 1);
    history_.push_back(Snapshot());
    if (history_.size() > kHistoryLimit) history_.erase(history_.begin());
    at_ = history_.size() - 1;
  }

  void Undo() {
    // at_ is unsigned, so going below 0 would wrap to a huge index.
    if (at_ == 0) {
      ShowControl();
      return;
    }
    GoTo(at_ - 1);
  }

  void Redo() {
    if (at_ + 1 >= history_.size()) {
      ShowControl();
      return;
    }
    GoTo(at_ + 1);
  }

  // Moves through the history without altering it, which is what leaves the later states there for
  // Redo.
  void GoTo(size_t at) {
    State before = Snapshot();
    at_ = at;
    std::memcpy(tone_, history_[at_].tone, sizeof history_[at_].tone);
    Changed(before.tone, true);
  }

  // Goes into the history as a change of its own, so U takes it back. It works from start_, which
  // remains even when the oldest history entries have been dropped.
  void Revert() {
    if (std::memcmp(tone_, start_, sizeof start_) == 0) {
      ShowControl();
      return;
    }
    State before = Snapshot();
    std::memcpy(tone_, start_, sizeof start_);
    Record();
    if (actions_.sendTone) actions_.sendTone(tone_);
    // The tone has just gone out whole, so this call only draws. The mark is erased after it,
    // because drawing parameters can put the mark back.
    Changed(before.tone, false);
    EraseModified();
  }

  // Draws (and, when send, hands over) every parameter that differs from before.
  void Changed(const uint8_t* before, bool send) {
    for (int p = 0; p < tone::kPatchDataSize; ++p) {
      if (before[p] == tone_[p]) continue;
      if (send && actions_.changed) actions_.changed(p, tone_[p]);
      ShowParameter(p, tone_[p]);
      // Drawn after the parameter because the difference takes the place of the value: with 41
      // shown and 50 in the other tone, the row reads +0F.
      if (other_) DrawCompareParameter(p, tone_, other_);
    }
    ShowControl();
  }

  // Back where it started (left so, or reverted), the tone is no more
  // modified than it was then. Steps on the way back leave the mark: a
  // slider moved past its start value and on would draw and erase it.
  void EraseModified() {
    if (modifiedAtStart_) return;
    pc::SetBackgroundColour(0);
    // Ten blanks cover "(Modified)", columns 62 to 71.
    PutAt(kModifiedRow, kModifiedColumn, std::string(10, ' '));
  }

  // The mark is written again because the help callback redraws the panel from the record, which
  // doesn't bring back the editor's own marks.
  void RedrawAfterHelp() {
    if (std::memcmp(tone_, start_, sizeof start_) != 0 || modifiedAtStart_) {
      pc::SetBackgroundColour(4);
      pc::SetTextColour(14);
      PutAt(kModifiedRow, kModifiedColumn, "(Modified)");
    }
    DrawFrame();
  }

  uint8_t* tone_;
  // Null when there is no tone to compare with.
  const uint8_t* other_;
  const ToneEditorActions& actions_;
  ToneEditorPlace* place_;
  uint8_t start_[tone::kPatchDataSize];
  std::vector<State> history_;
  // Index of the history entry that equals the current tone. Record and GoTo keep it so; entries
  // above it are those Redo can reach.
  size_t at_ = 0;
  // -1 when no digit is pending, otherwise the first digit's value, 0 to 15.
  int firstDigit_ = -1;
  bool modifiedAtStart_ = false;
  Cells savedCursorRow_{};
  Cells savedBar24_{};
  Cells savedBar25_{};
};

}  // namespace

void DrawToneEditorBar() {
  DrawBarRow(24, kBarRow24, static_cast<int>(std::size(kBarRow24)));
  DrawBarRow(25, kBarRow25, static_cast<int>(std::size(kBarRow25)));
}

void ShowToneEditorHelp() {
  pc::SetBackgroundColour(0);
  pc::ClearScreen();
  SetColours(15, 3);
  const std::string title = " Tone Editor Help ";
  // The 18-character title leaves 30 rule characters on each side. Taking right from what remains
  // keeps the row at 80 cells even for a title of odd length.
  const int left = (78 - static_cast<int>(title.size())) / 2;
  const int right = 78 - static_cast<int>(title.size()) - left;
  PutAt(1, 1, Repeat(kTopLeft, 1) + Repeat(kDoubleRule, left) + title + Repeat(kDoubleRule, right) +
                  Repeat(kTopRight, 1));
  int row = 2;
  for (const char* line : kHelpLines) {
    std::string text(line);
    // Cuts as well as pads, so the right-hand bar stays in column 80.
    text.resize(kHelpTextWidth, ' ');
    PutAt(row++, 1, Repeat(kDoubleBar, 1) + text + Repeat(kDoubleBar, 1));
  }
  while (row <= 22) PutAt(row++, 1, Repeat(kDoubleBar, 1) + std::string(kHelpTextWidth, ' ') + Repeat(kDoubleBar, 1));
  PutAt(23, 1, Repeat(kBottomLeft, 1) + Repeat(kDoubleRule, 78) + Repeat(kBottomRight, 1));
  SetColours(3, 1);
  std::string footer = "                          Press a Key to return to the editor.";
  footer.resize(kBarWidth, ' ');
  PutAt(25, 1, footer);
  pc::ReadKey();
}

// A null tone returns false before anything is drawn. Without a place the cursor starts on control
// 0 and its final position is forgotten.
bool EditTone(uint8_t* tone, const uint8_t* other, const ToneEditorActions& actions,
              ToneEditorPlace* place) {
  if (tone == nullptr) return false;
  ToneEditorPlace fallback;
  Editor editor(tone, other, actions, place ? place : &fallback);
  return editor.Run();
}

}  // namespace screen
