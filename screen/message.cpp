#include "screen/message.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "pc/clock.h"
#include "pc/console.h"
#include "pc/wake.h"
#include "screen/panel.h"
#include "screen/text_out.h"

namespace screen {

using screen_internal::PadRight;
using screen_internal::Put;
using screen_internal::PutAt;
using screen_internal::SetColours;

namespace {

constexpr int kMessageRow = 23;
constexpr int kDetailRow = 20;
constexpr int kMessageWidth = 79;  // column 80 is left alone like everywhere else

// The row of the second line as it was drawn, while it stands.
std::string g_detail;

void ShowCentred(int row, const char* format, va_list args) {
  char text[kMessageWidth + 1];
  int written = vsnprintf(text, sizeof text, format, args);
  if (written < 0) text[0] = '\0';
  int length = static_cast<int>(strlen(text));
  // A text of the full 79 characters would be centred at column 0, which
  // does not exist; it starts at column 1 instead.
  int column = (80 - length) / 2;
  if (column < 1) column = 1;
  pc::SetTextPosition(row, column);
  SetColours(14, 4);
  Put(text);
}
constexpr int kMaxFieldSize = 80;

// Scan codes that follow a 0 or 224 prefix.
constexpr int kHome = 0x47;
constexpr int kLeft = 0x4B;
constexpr int kRight = 0x4D;
constexpr int kEnd = 0x4F;
constexpr int kInsert = 0x52;
constexpr int kDelete = 0x53;

// For the length of one edit, text pasted into the terminal is typed into
// the field up to its first line end, which ends the edit like Enter; the
// rest of the paste, which would otherwise run as command keys, is dropped.
class PasteTypesIntoTheField {
 public:
  PasteTypesIntoTheField() : previous_(pc::SetPasteUse(pc::PasteUse::kTypeFirstLine)) {}
  ~PasteTypesIntoTheField() { pc::SetPasteUse(previous_); }
  PasteTypesIntoTheField(const PasteTypesIntoTheField&) = delete;
  PasteTypesIntoTheField& operator=(const PasteTypesIntoTheField&) = delete;

 private:
  pc::PasteUse previous_;
};

constexpr int kBackspace = 8;
constexpr int kEnter = 13;
constexpr int kEscape = 27;

// What a field takes as typing: the characters of code page 437 that are
// drawn as text. Control codes (Ctrl-U, Tab, the pictures 1-31 that a
// terminal's smileys map to) and DEL would be stored in the record, where
// no search finds them again; 224 and 0 never get here, being prefixes.
bool Typeable(int key) { return key >= 0x20 && key != 0x7F && key <= 0xFF; }

}  // namespace

void ClearMessageLine() {
  pc::SetTextPosition(kMessageRow, 1);
  pc::SetBackgroundColour(0);
  Put(std::string(kMessageWidth, ' '));
  // The second line is blanked only where it still stands: a screen drawn
  // since (the list, the help) keeps its row.
  if (!g_detail.empty()) {
    if (pc::ScreenRowBytes(kDetailRow).substr(0, kMessageWidth) == g_detail) {
      pc::SetTextPosition(kDetailRow, 1);
      Put(std::string(kMessageWidth, ' '));
    }
    g_detail.clear();
  }
}

void ShowMessage(const char* format, ...) {
  ClearMessageLine();
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  ShowCentred(kMessageRow, format, args);
  va_end(args);
}

void ShowMessageDetail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ShowCentred(kDetailRow, format, args);
  va_end(args);
  g_detail = pc::ScreenRowBytes(kDetailRow).substr(0, kMessageWidth);
}

void ShowTextFields(const char* description, int descriptionWidth, const char* instrument,
                    int instrumentWidth) {
  const FieldEntry& instrumentField = FieldTable[4];
  const FieldEntry& descriptionField = FieldTable[5];
  SetColours(instrumentField.valueColour, instrumentField.valueBackground);
  PutAt(instrumentField.row, instrumentField.valueColumn,
        PadRight(instrument ? instrument : "", instrumentWidth));
  PutAt(descriptionField.row, descriptionField.valueColumn,
        PadRight(description ? description : "", descriptionWidth));
}

int EditField(int field, char* text, int size) {
  if (text == nullptr || field < 0 || field >= kFieldCount || size < 1) return 0;
  const FieldEntry& entry = FieldTable[field];
  if (entry.valueColumn < 1) return 0;  // the command bar has no values to edit
  // A field never holds more than 79 characters; a larger buffer is edited
  // as if it had 80 bytes.
  if (size > kMaxFieldSize) size = kMaxFieldSize;
  const int capacity = size - 1;

  int length = static_cast<int>(strnlen(text, size));
  if (length > capacity) {
    length = capacity;
    text[length] = '\0';
  }
  // Escape gives the field back byte for byte as the edit began, also past
  // its terminator, where the record's field is stored too (a text without
  // a terminator stays cut to the field, as every edit leaves it).
  const std::string before(text, size);
  int index = 0;
  bool insert = false;

  auto placeCursor = [&] { pc::SetTextPosition(entry.row, entry.valueColumn + index); };
  // The field as the text is; what the screen shows is what is edited.
  auto drawText = [&] {
    pc::SetTextPosition(entry.row, entry.valueColumn);
    Put(PadRight(std::string_view(text, strnlen(text, capacity)), capacity));
  };

  SetColours(entry.valueColour, entry.valueBackground);
  // The screen may show the field blank while the text holds something (the
  // panel blanks both texts after an erase but keeps them for a save): the
  // user sees what the typing changes before typing over it.
  drawText();
  placeCursor();
  pc::SetCursorVisible(true);
  PasteTypesIntoTheField pasteTypes;

  for (;;) {
    int key = pc::ReadKey();
    if (key == 0 || key == 224) {
      switch (pc::ReadKey()) {
        case kHome:
          index = 0;
          break;
        case kLeft:
          if (index > 0) --index;
          break;
        case kRight:
          if (index < length) ++index;
          break;
        case kEnd:
          index = length;
          break;
        case kInsert:
          insert = !insert;
          break;
        case kDelete:
          if (index < length) {
            memmove(text + index, text + index + 1, length - index);  // terminator too
            --length;
            placeCursor();
            Put(text + index);
            Put(" ");
          }
          break;
        default:
          break;  // other cursor and function keys mean nothing here
      }
    } else if (key == kBackspace) {
      if (index > 0) {
        memmove(text + index - 1, text + index, length - index + 1);  // terminator too
        --length;
        --index;
        placeCursor();
        Put(text + index);
        Put(" ");
      }
    } else if (key == kEnter) {
      pc::SetCursorVisible(false);
      return 1;
    } else if (key == kEscape) {
      // Escape cancels: the text is put back as it was and shown, so that
      // the screen never shows one text while the record holds another.
      memcpy(text, before.data(), before.size());
      drawText();
      pc::SetCursorVisible(false);
      return 0;
    } else if (!Typeable(key)) {
      // not a character: nothing is typed
    } else if (index < capacity) {
      char c = static_cast<char>(key);
      if (insert) {
        if (length < capacity) {
          memmove(text + index + 1, text + index, length - index + 1);
          ++length;
        } else {
          // Full: the last character falls off the end of the field.
          memmove(text + index + 1, text + index, length - index - 1);
        }
      }
      text[index] = c;
      ++index;
      if (index > length) {
        length = index;
        text[length] = '\0';
      }
      pc::SetTextPosition(entry.row, entry.valueColumn + index - 1);
      Put(std::string_view(&c, 1));
      if (insert) Put(text + index);
    }
    placeCursor();
  }
}

void RestoreVideoMode() { pc::RestoreTextMode(); }

int WaitTicks(uint32_t ticks, bool keyEnds) {
  // The tick count is unsigned and the difference is taken modulo 2^32, so
  // a count that wraps (or restarts) during the pause still gives the right
  // elapsed number of ticks.
  const uint32_t start = pc::BiosTicks();
  for (;;) {
    uint64_t ticket = pc::WakeTicket();
    if (static_cast<uint32_t>(pc::BiosTicks() - start) > ticks) break;
    // KeyWaiting also takes any terminal input, so that a key that does not
    // end the pause cannot keep the sleep below from sleeping.
    if (pc::KeyWaiting() && keyEnds) break;
    pc::WaitForWake(ticket, pc::MillisecondsToNextTick());
  }
  return pc::KeyWaiting() ? pc::ReadKey() : 0;
}

}  // namespace screen
