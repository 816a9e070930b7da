// Translation of terminal input to DOS key codes.
//
// The terminal backend reads keys through curses' keypad decoding (terminfo
// says which byte sequences the terminal sends), then turns them into the
// codes a PC keyboard would give: ASCII for ordinary keys, and for cursor and
// function keys a prefix followed by the scan code. The prefix is 224 for
// the grey cursor-block keys and 0 for function keys, keypad keys and Alt
// combinations, as the PC's enhanced keyboard gives them.
//
// Alt with an ordinary key reaches a terminal program as Escape followed by
// the key, which terminfo cannot tell from Escape typed before the key; both
// arrive as they were sent (27, then the key). Telling them apart by timing
// would make a quick Escape and key, or a loaded machine, turn into a
// different key.
#pragma once

#include <cstdint>
#include <string_view>

namespace pc {

struct DosKey {
  uint8_t length = 0;  // 0: the key has no DOS code and is dropped
  uint8_t codes[2] = {0, 0};
  bool operator==(const DosKey&) const = default;
};

constexpr uint8_t kFunctionPrefix = 0;
constexpr uint8_t kGreyKeyPrefix = 224;

// A curses key code (KEY_UP, KEY_F(5), KEY_BACKSPACE, ...).
DosKey DosKeyForCursesKey(int key);

// A modified cursor key that terminfo describes with an extended capability
// name, such as "kUP5" (Ctrl+Up) or "kDC3" (Alt+Delete); the digit is the
// modifier (2 Shift, 3 Alt, 4 Shift+Alt, 5 Ctrl, 6 Shift+Ctrl). Shift alone
// changes nothing on the PC. Unknown names give no key.
DosKey DosKeyForModifiedKey(std::string_view capability);

// A character typed in the terminal: control codes and ASCII as themselves
// (DEL as Backspace 8, NUL as the PC's Ctrl+2), other characters as their
// CP437 code when CP437 has them.
DosKey DosKeyForCharacter(char32_t character);

// The extended capability names DosKeyForModifiedKey knows, for the backend
// to look up in terminfo. Null-terminated.
extern const char* const kModifiedKeyCapabilities[];

}  // namespace pc
