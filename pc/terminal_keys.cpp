#include "pc/terminal_keys.h"

#include "pc/cp437.h"

#define NCURSES_NOMACROS 1
#include <curses.h>

namespace pc {
namespace {

constexpr DosKey Ascii(uint8_t code) { return DosKey{1, {code, 0}}; }
constexpr DosKey Grey(uint8_t scan) { return DosKey{2, {kGreyKeyPrefix, scan}}; }
constexpr DosKey Extended(uint8_t scan) { return DosKey{2, {kFunctionPrefix, scan}}; }

// Scan codes of the grey cursor block: plain (also with Shift), Ctrl, Alt.
struct CursorKey {
  const char* name;  // terminfo's extended name stem
  uint8_t plain;
  uint8_t ctrl;
  uint8_t alt;
};
constexpr CursorKey kCursorKeys[] = {
    {"kHOM", 0x47, 0x77, 0x97}, {"kUP", 0x48, 0x8D, 0x98},  {"kPRV", 0x49, 0x84, 0x99},
    {"kLFT", 0x4B, 0x73, 0x9B}, {"kRIT", 0x4D, 0x74, 0x9D}, {"kEND", 0x4F, 0x75, 0x9F},
    {"kDN", 0x50, 0x91, 0xA0},  {"kNXT", 0x51, 0x76, 0xA1}, {"kIC", 0x52, 0x92, 0xA2},
    {"kDC", 0x53, 0x93, 0xA3},
};

// F1-F12 scan codes by modifier: plain, Shift, Ctrl, Alt.
constexpr uint8_t kFunctionScan[4][12] = {
    {0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x85, 0x86},
    {0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x87, 0x88},
    {0x5E, 0x5F, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x89, 0x8A},
    {0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x8B, 0x8C},
};

}  // namespace

// Shift with the cursor keys has standard names (kLFT, kHOM, ...) that curses
// reports as KEY_SLEFT and so on; only Shift+Up and Shift+Down are extended.
const char* const kModifiedKeyCapabilities[] = {
    "kHOM3", "kHOM4", "kHOM5", "kHOM6", "kUP", "kUP3", "kUP4", "kUP5", "kUP6", "kPRV3", "kPRV4",
    "kPRV5", "kPRV6", "kLFT3", "kLFT4", "kLFT5", "kLFT6", "kRIT3", "kRIT4", "kRIT5", "kRIT6",
    "kEND3", "kEND4", "kEND5", "kEND6", "kDN", "kDN3", "kDN4", "kDN5", "kDN6", "kNXT3", "kNXT4",
    "kNXT5", "kNXT6", "kIC3", "kIC4", "kIC5", "kIC6", "kDC3", "kDC4", "kDC5", "kDC6", nullptr,
};

DosKey DosKeyForCursesKey(int key) {
  // Function keys: terminfo numbers the modified ones on, twelve at a time:
  // F13-F24 Shift, F25-F36 Ctrl, F37-F48 Ctrl+Shift, F49-F60 Alt,
  // F61-F63 Alt+Shift.
  if (key >= KEY_F(1) && key <= KEY_F(63)) {
    int n = key - KEY_F(1);
    int group = n / 12;
    static constexpr int kModifierOfGroup[] = {0, 1, 2, 2, 3, 3};
    return Extended(kFunctionScan[kModifierOfGroup[group]][n % 12]);
  }
  switch (key) {
    case KEY_HOME: case KEY_SHOME: return Grey(0x47);
    case KEY_UP: case KEY_SR: return Grey(0x48);
    case KEY_PPAGE: case KEY_SPREVIOUS: return Grey(0x49);
    case KEY_LEFT: case KEY_SLEFT: return Grey(0x4B);
    case KEY_RIGHT: case KEY_SRIGHT: return Grey(0x4D);
    case KEY_END: case KEY_SEND: return Grey(0x4F);
    case KEY_DOWN: case KEY_SF: return Grey(0x50);
    case KEY_NPAGE: case KEY_SNEXT: return Grey(0x51);
    case KEY_IC: case KEY_SIC: return Grey(0x52);
    case KEY_DC: case KEY_SDC: return Grey(0x53);
    // The numeric keypad with Num Lock off: the same scan codes, prefix 0.
    case KEY_A1: return Extended(0x47);
    case KEY_A3: return Extended(0x49);
    case KEY_B2: return Extended(0x4C);
    case KEY_C1: return Extended(0x4F);
    case KEY_C3: return Extended(0x51);
    case KEY_BTAB: return Extended(0x0F);
    case KEY_BACKSPACE: return Ascii(8);
    case KEY_ENTER: return Ascii(13);
    default: return {};
  }
}

DosKey DosKeyForModifiedKey(std::string_view capability) {
  if (capability.size() < 3 || capability[0] != 'k') return {};
  char last = capability.back();
  int modifier = 2;  // "kUP" and "kDN" without a digit are Shift+Up and Shift+Down
  std::string_view stem = capability;
  if (last >= '0' && last <= '9') {
    modifier = last - '0';
    stem.remove_suffix(1);
  }
  for (const CursorKey& key : kCursorKeys) {
    if (stem != key.name) continue;
    switch (modifier) {
      case 2: return Grey(key.plain);
      case 3: case 4: return Extended(key.alt);
      case 5: case 6: return Grey(key.ctrl);
      default: return {};
    }
  }
  return {};
}

DosKey DosKeyForAltCharacter(char32_t character) {
  // Shift changes nothing with Alt on the PC: a shifted symbol is its key.
  static constexpr std::string_view kShifted = "!@#$%^&*()_+{}:\"~|<>?";
  static constexpr std::string_view kUnshifted = "1234567890-=[];'`\\,./";
  static_assert(kShifted.size() == kUnshifted.size());
  if (character >= 'A' && character <= 'Z') character += 'a' - 'A';
  if (size_t at = kShifted.find(static_cast<char>(character)); character < 0x80 && at != kShifted.npos)
    character = static_cast<char32_t>(kUnshifted[at]);
  // The rows of the keyboard, each from its first scan code.
  struct Row {
    std::string_view keys;
    uint8_t first;
  };
  static constexpr Row kRows[] = {
      {"qwertyuiop[]", 0x10}, {"asdfghjkl;'`", 0x1E}, {"\\zxcvbnm,./", 0x2B}, {"1234567890-=", 0x78},
  };
  if (character > 0x20 && character < 0x7F) {
    for (const Row& row : kRows) {
      size_t at = row.keys.find(static_cast<char>(character));
      if (at != row.keys.npos) return Extended(static_cast<uint8_t>(row.first + at));
    }
  }
  switch (character) {
    case ' ': return Ascii(' ');
    case 0x1B: return Extended(0x01);
    case 8: case 0x7F: return Extended(0x0E);
    case 9: return Extended(0xA5);
    case 13: return Extended(0x1C);
    default: return {};
  }
}

void EscapeReader::Character(char32_t character, std::vector<DosKey>* keys) {
  switch (state_) {
    case State::kText:
      if (character == 0x1B) {
        state_ = State::kEscape;
      } else if (DosKey key = DosKeyForCharacter(character); key.length > 0) {
        keys->push_back(key);
      }
      return;
    case State::kEscape:
      if (character == 0x1B && !twice_) {
        twice_ = true;  // Alt with Escape, or Escape before a sequence
        return;
      }
      Introduce(character, keys);
      return;
    case State::kControl:
    case State::kSs3:
      // Parameters and intermediates, then one final character.
      if (character >= 0x20 && character <= 0x3F) {
        bare_ = false;
      } else if (character >= 0x40 && character <= 0x7E) {
        Done();
      } else {
        // Not part of such a sequence: the sequence is dropped, and the
        // character is what it is.
        Done();
        Character(character, keys);
      }
      return;
    case State::kString:
      if (character == 0x07 || character == 0x9C) {
        Done();
      } else if (character == 0x1B) {
        state_ = State::kStringEscape;
      } else {
        bare_ = false;
      }
      return;
    case State::kStringEscape:
      Done();
      // ESC \ ends the string; ESC and anything else begin something new.
      if (character != '\\') {
        state_ = State::kEscape;
        Character(character, keys);
      }
      return;
  }
}

void EscapeReader::Introduce(char32_t character, std::vector<DosKey>* keys) {
  introducer_ = character;
  bare_ = true;
  switch (character) {
    case '[':
      state_ = State::kControl;
      return;
    case 'O':
      state_ = State::kSs3;
      return;
    case ']': case 'P': case 'X': case '^': case '_':
      state_ = State::kString;
      return;
    default: {
      DosKey alt = DosKeyForAltCharacter(character);
      if (!twice_ && alt.length > 0) keys->push_back(alt);
      Done();
      return;
    }
  }
}

void EscapeReader::Key(const DosKey& key, std::vector<DosKey>* keys) {
  // Escape before a key curses decoded is a modifier curses does not know
  // (Alt with a cursor key on some terminals): the whole is dropped. Inside
  // a sequence the key ends it, and is a key of its own.
  bool afterEscape = state_ == State::kEscape || state_ == State::kStringEscape;
  Done();
  if (!afterEscape && key.length > 0) keys->push_back(key);
}

void EscapeReader::End(std::vector<DosKey>* keys) {
  switch (state_) {
    case State::kText:
      return;
    case State::kEscape:
      keys->push_back(twice_ ? Extended(0x01) : Ascii(0x1B));
      break;
    case State::kControl:
    case State::kSs3:
    case State::kString:
      // Escape and an introducer alone were Alt with that key.
      if (bare_ && !twice_) {
        if (DosKey alt = DosKeyForAltCharacter(introducer_); alt.length > 0) keys->push_back(alt);
      }
      break;
    case State::kStringEscape:
      break;
  }
  Done();
}

bool EscapeReader::InSequence() const {
  return state_ == State::kControl || state_ == State::kSs3 || state_ == State::kString ||
         state_ == State::kStringEscape;
}

DosKey DosKeyForCharacter(char32_t character) {
  if (character == 0) return Extended(0x03);  // Ctrl+2 (Ctrl+Space on terminals)
  if (character == 0x7F) return Ascii(8);     // the Backspace key of most terminals
  int code = UnicodeToCp437(character);
  if (code < 0) return {};
  return Ascii(static_cast<uint8_t>(code));
}

}  // namespace pc
