#include "pc/terminal_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pc/console.h"

#define NCURSES_NOMACROS 1
#include <curses.h>

namespace {

using pc::DosKey;

constexpr DosKey Ascii(uint8_t c) { return DosKey{1, {c, 0}}; }
constexpr DosKey Grey(uint8_t scan) { return DosKey{2, {224, scan}}; }
constexpr DosKey Ext(uint8_t scan) { return DosKey{2, {0, scan}}; }
constexpr DosKey kNone{};

std::string Show(const DosKey& k) {
  std::string s = "{";
  for (int i = 0; i < k.length; ++i) s += (i ? " " : "") + std::to_string(k.codes[i]);
  return s + "}";
}

TEST(TerminalKeys, CursesKeyCodes) {
  struct Case {
    int key;
    DosKey dos;
  };
  const Case kCases[] = {
      {KEY_HOME, Grey(0x47)},  {KEY_UP, Grey(0x48)},      {KEY_PPAGE, Grey(0x49)},  {KEY_LEFT, Grey(0x4B)},
      {KEY_RIGHT, Grey(0x4D)}, {KEY_END, Grey(0x4F)},     {KEY_DOWN, Grey(0x50)},   {KEY_NPAGE, Grey(0x51)},
      {KEY_IC, Grey(0x52)},    {KEY_DC, Grey(0x53)},      {KEY_SLEFT, Grey(0x4B)},  {KEY_SR, Grey(0x48)},
      {KEY_SF, Grey(0x50)},    {KEY_SDC, Grey(0x53)},     {KEY_A1, Ext(0x47)},      {KEY_B2, Ext(0x4C)},
      {KEY_C3, Ext(0x51)},     {KEY_BTAB, Ext(0x0F)},     {KEY_BACKSPACE, Ascii(8)}, {KEY_ENTER, Ascii(13)},
      {KEY_F(1), Ext(0x3B)},   {KEY_F(10), Ext(0x44)},    {KEY_F(11), Ext(0x85)},   {KEY_F(12), Ext(0x86)},
      {KEY_F(13), Ext(0x54)},  {KEY_F(22), Ext(0x5D)},    {KEY_F(23), Ext(0x87)},   {KEY_F(24), Ext(0x88)},
      {KEY_F(25), Ext(0x5E)},  {KEY_F(34), Ext(0x67)},    {KEY_F(36), Ext(0x8A)},   {KEY_F(37), Ext(0x5E)},
      {KEY_F(49), Ext(0x68)},  {KEY_F(58), Ext(0x71)},    {KEY_F(59), Ext(0x8B)},   {KEY_F(60), Ext(0x8C)},
      {KEY_F(61), Ext(0x68)},  {KEY_F(63), Ext(0x6A)},    {KEY_F(0), kNone},        {KEY_F(64), kNone},
      {KEY_RESIZE, kNone},     {KEY_MOUSE, kNone},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Show(pc::DosKeyForCursesKey(c.key)), Show(c.dos)) << "curses key " << c.key;
  }
}

TEST(TerminalKeys, ModifiedCursorKeysByCapabilityName) {
  struct Case {
    const char* name;
    DosKey dos;
  };
  const Case kCases[] = {
      {"kUP5", Grey(0x8D)},  {"kDN5", Grey(0x91)},  {"kLFT5", Grey(0x73)}, {"kRIT5", Grey(0x74)},
      {"kHOM5", Grey(0x77)}, {"kEND5", Grey(0x75)}, {"kPRV5", Grey(0x84)}, {"kNXT5", Grey(0x76)},
      {"kIC5", Grey(0x92)},  {"kDC5", Grey(0x93)},  {"kUP6", Grey(0x8D)},  {"kUP3", Ext(0x98)},
      {"kDN3", Ext(0xA0)},   {"kLFT3", Ext(0x9B)},  {"kRIT4", Ext(0x9D)},  {"kHOM3", Ext(0x97)},
      {"kEND3", Ext(0x9F)},  {"kPRV3", Ext(0x99)},  {"kNXT3", Ext(0xA1)},  {"kIC3", Ext(0xA2)},
      {"kDC3", Ext(0xA3)},   {"kUP", Grey(0x48)},   {"kDN", Grey(0x50)},   {"kUP7", kNone},
      {"kUPX", kNone},       {"kFOO5", kNone},      {"", kNone},           {"k", kNone},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Show(pc::DosKeyForModifiedKey(c.name)), Show(c.dos)) << c.name;
  }
  // Every name the backend looks up in terminfo gives a key.
  for (const char* const* name = pc::kModifiedKeyCapabilities; *name; ++name) {
    EXPECT_NE(pc::DosKeyForModifiedKey(*name).length, 0) << *name;
  }
}

TEST(TerminalKeys, TypedCharacters) {
  struct Case {
    char32_t ch;
    DosKey dos;
  };
  const Case kCases[] = {
      {U'a', Ascii('a')},       {U' ', Ascii(' ')},   {U'\r', Ascii(13)},  {U'\n', Ascii(10)},
      {U'\t', Ascii(9)},        {U'\x1B', Ascii(27)}, {U'\b', Ascii(8)},   {U'\x7F', Ascii(8)},
      {U'\x03', Ascii(3)},      {U'\0', Ext(0x03)},   {U'\u00E9', Ascii(0x82)}, {U'\u00FC', Ascii(0x81)},
      {U'\u20AC', kNone},       {U'\U0001F600', kNone},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Show(pc::DosKeyForCharacter(c.ch)), Show(c.dos)) << "U+" << std::hex << uint32_t(c.ch);
  }
}


// What the terminal sent, one burst, as curses hands it over: characters,
// and keys it decoded itself (given here as their DOS codes).
struct Item {
  bool isKey;
  char32_t character;
  DosKey key;
};
Item C(char32_t c) { return {false, c, {}}; }
Item K(DosKey k) { return {true, 0, k}; }

std::vector<Item> Burst(std::string_view bytes) {
  std::vector<Item> out;
  for (char c : bytes) out.push_back(C(static_cast<unsigned char>(c)));
  return out;
}

std::string ShowAll(const std::vector<DosKey>& keys) {
  std::string s;
  for (const DosKey& k : keys) s += Show(k);
  return s.empty() ? "nothing" : s;
}

// Each burst is read and then ended, as the console does when curses has
// nothing more: a lone Escape is Escape, Escape with one key is Alt with it,
// and every sequence curses did not decode is gone whole, with no Escape.
TEST(TerminalKeys, EscapeAloneWithAKeyOrStartingASequence) {
  struct Case {
    const char* name;
    std::vector<Item> burst;
    std::vector<DosKey> keys;
  };
  std::vector<Item> escapeThenUp = Burst("\x1b");
  escapeThenUp.push_back(K(Grey(0x48)));
  std::vector<Item> sequenceThenUp = Burst("\x1b[5");
  sequenceThenUp.push_back(K(Grey(0x48)));
  const Case kCases[] = {
      {"Escape alone", Burst("\x1b"), {Ascii(27)}},
      {"Alt+x", Burst("\x1bx"), {Ext(0x2D)}},
      {"Alt+q", Burst("\x1bq"), {Ext(0x10)}},
      {"Alt+Shift+Q is Alt+Q", Burst("\x1bQ"), {Ext(0x10)}},
      {"Alt+]", Burst("\x1b]"), {Ext(0x1B)}},
      {"Alt+[", Burst("\x1b["), {Ext(0x1A)}},
      {"Alt+O", Burst("\x1bO"), {Ext(0x18)}},
      {"Alt+P", Burst("\x1bP"), {Ext(0x19)}},
      {"Alt+1", Burst("\x1b" "1"), {Ext(0x78)}},
      {"Alt+0", Burst("\x1b" "0"), {Ext(0x81)}},
      {"Alt+=", Burst("\x1b="), {Ext(0x83)}},
      {"Alt+! is Alt+1", Burst("\x1b!"), {Ext(0x78)}},
      {"Alt+?", Burst("\x1b?"), {Ext(0x35)}},
      {"Alt+\\", Burst("\x1b\\"), {Ext(0x2B)}},
      {"Alt+`", Burst("\x1b`"), {Ext(0x29)}},
      {"Alt+Enter", Burst("\x1b\r"), {Ext(0x1C)}},
      {"Alt+Backspace", Burst("\x1b\x7f"), {Ext(0x0E)}},
      {"Alt+Tab", Burst("\x1b\t"), {Ext(0xA5)}},
      {"Alt+Space is a space", Burst("\x1b "), {Ascii(' ')}},
      {"Alt+Escape", Burst("\x1b\x1b"), {Ext(0x01)}},
      {"Alt with a control code is nothing", Burst("\x1b\x15"), {}},
      {"Alt with a letter outside ASCII is nothing", {C(0x1B), C(U'é')}, {}},
      {"Alt+x then typing", Burst("\x1bxab"), {Ext(0x2D), Ascii('a'), Ascii('b')}},
      {"a made-up control sequence", Burst("\x1b[99;7q"), {}},
      {"a focus report", Burst("\x1b[I"), {}},
      {"a mouse report", Burst("\x1b[<0;12;5M"), {}},
      {"a sequence, then typing", Burst("\x1b[1;9Aq"), {Ascii('q')}},
      {"two sequences", Burst("\x1b[1;9A\x1b[O"), {}},
      {"SS3 unknown", Burst("\x1bOz"), {}},
      {"SS3 with parameters", Burst("\x1bO1;9P"), {}},
      {"an answer to a query", Burst("\x1b]11;rgb:0000/0000/0000\x07"), {}},
      {"a string ended by ESC \\", Burst("\x1bP1$r0m\x1b\\x"), {Ascii('x')}},
      {"a string ended by Escape and a key", Burst("\x1b]0;t\x1bq"), {Ext(0x10)}},
      {"a string never ended is dropped at the burst's end", Burst("\x1b_abc"), {}},
      {"a sequence cut short is dropped", Burst("\x1b[12"), {}},
      {"a sequence broken by a control code", Burst("\x1b[1\r"), {Ascii(13)}},
      {"Escape before a decoded key", escapeThenUp, {}},
      {"Escape twice before a sequence", Burst("\x1b\x1b[A"), {}},
      {"Escape twice then a letter", Burst("\x1b\x1bx"), {}},
      {"a decoded key ends a sequence and counts", sequenceThenUp, {Grey(0x48)}},
      {"typing", Burst("ab\r"), {Ascii('a'), Ascii('b'), Ascii(13)}},
      {"a decoded key", {K(Grey(0x50))}, {Grey(0x50)}},
      {"Ctrl-U is itself", Burst("\x15"), {Ascii(0x15)}},
  };
  for (const Case& c : kCases) {
    pc::EscapeReader reader;
    std::vector<DosKey> keys;
    for (const Item& item : c.burst) {
      if (item.isKey) {
        reader.Key(item.key, &keys);
      } else {
        reader.Character(item.character, &keys);
      }
    }
    reader.End(&keys);
    EXPECT_EQ(ShowAll(keys), ShowAll(c.keys)) << c.name;
    EXPECT_FALSE(reader.InSequence()) << c.name;
  }
}

// The console waits a moment for the rest of a sequence, not after a lone
// Escape (curses waited for that already) nor in plain typing.
TEST(TerminalKeys, OnlyAnOpenSequenceAsksForMore) {
  struct Case {
    std::string_view bytes;
    bool open;
  };
  const Case kCases[] = {{"", false},     {"a", false},   {"\x1b", false},   {"\x1b[", true},
                         {"\x1b[1;", true}, {"\x1b[1;9A", false}, {"\x1bO", true}, {"\x1b]0;x", true},
                         {"\x1b]0;x\x1b", true}, {"\x1bx", false}};
  for (const Case& c : kCases) {
    pc::EscapeReader reader;
    std::vector<DosKey> keys;
    for (char ch : c.bytes) reader.Character(static_cast<unsigned char>(ch), &keys);
    EXPECT_EQ(reader.InSequence(), c.open) << "after " << c.bytes.size() << " bytes";
  }
}

// Every Alt key the reader makes is one the command table knows for an Alt
// key, and no scan code the commands act on (cursor and function keys, the
// codes that fold to letters) is taken for one.
TEST(TerminalKeys, AltKeysAreKnownAsAltScanCodes) {
  for (char32_t c = 1; c < 0x80; ++c) {
    DosKey k = pc::DosKeyForAltCharacter(c);
    if (k.length == 2) {
      EXPECT_TRUE(pc::IsAltKeyScanCode(k.codes[1])) << int(c);
    }
  }
  for (uint8_t scan : {0x3B, 0x41, 0x44, 0x47, 0x48, 0x49, 0x4B, 0x4D, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54,
                       0x61, 0x65, 0x68, 0x71, 0x73, 0x74, 0x75, 0x77, 0x0F})
    EXPECT_FALSE(pc::IsAltKeyScanCode(scan)) << int(scan);
}

}  // namespace
