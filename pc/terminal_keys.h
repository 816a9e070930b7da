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
// the key, and terminals send sequences of their own that terminfo does not
// describe (other modifiers, focus and mouse reports, answers to queries).
// curses hands those over as Escape and the bytes after it; read one code at
// a time, the Escape ended the program and the rest ran as commands. They
// are told from a lone Escape by what came with it: the bytes of one key or
// report arrive together, within the moment curses waits after an Escape, and
// a person does not type a key that quickly after Escape. Alt with a key then
// becomes what the PC gave for it, prefix 0 and the Alt scan code; any other
// sequence is dropped whole.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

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

// Alt with a typewriter key (typed after Escape, as terminals send it): the
// PC's prefix 0 and Alt scan code, Alt with a space a space; no key for
// anything the PC's keyboard has no Alt code for.
DosKey DosKeyForAltCharacter(char32_t character);

// Follows Escape and what comes after it in the terminal's input, one item
// at a time as curses gives them, and hands on the DOS keys they make:
// characters and decoded keys outside a sequence as themselves, a lone
// Escape as 27, Escape and one character as Alt with it, and nothing for a
// control sequence (ESC [ ... final), an SS3 sequence (ESC O ...) or a
// string (ESC ] P X ^ _ ... up to BEL or ESC \) that curses did not decode.
// End says that nothing more has come for now: a sequence still open is
// dropped with it, so a cut or endless one never swallows later typing.
class EscapeReader {
 public:
  void Character(char32_t character, std::vector<DosKey>* keys);
  void Key(const DosKey& key, std::vector<DosKey>* keys);
  void End(std::vector<DosKey>* keys);
  // Inside a sequence that was begun and not ended (more bytes may belong to
  // it), as opposed to right after an Escape, where curses has waited already.
  bool InSequence() const;

 private:
  enum class State { kText, kEscape, kControl, kSs3, kString, kStringEscape };
  void Introduce(char32_t character, std::vector<DosKey>* keys);
  void Done() {
    state_ = State::kText;
    twice_ = false;
  }

  State state_ = State::kText;
  char32_t introducer_ = 0;  // the character after Escape
  bool bare_ = true;         // nothing after the introducer yet
  bool twice_ = false;       // Escape came twice: Alt with what follows, which is dropped
};

}  // namespace pc
