#include "pc/terminal_keys.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
