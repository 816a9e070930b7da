#include "pc/cp437.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <string>

namespace {

struct Glyph {
  uint8_t code;
  char32_t unicode;
};

// The cases generic converters get wrong or that are easily mistyped.
constexpr Glyph kGlyphs[] = {
    {0x00, U' '},      {0x01, U'\u263A'}, {0x02, U'\u263B'}, {0x07, U'\u2022'}, {0x08, U'\u25D8'},
    {0x0A, U'\u25D9'}, {0x0D, U'\u266A'}, {0x0F, U'\u263C'}, {0x10, U'\u25BA'}, {0x14, U'\u00B6'},
    {0x15, U'\u00A7'}, {0x18, U'\u2191'}, {0x19, U'\u2193'}, {0x1A, U'\u2192'}, {0x1B, U'\u2190'},
    {0x1C, U'\u221F'}, {0x1F, U'\u25BC'}, {0x20, U' '},      {0x41, U'A'},      {0x7E, U'~'},
    {0x7F, U'\u2302'}, {0x80, U'\u00C7'}, {0x82, U'\u00E9'}, {0x9E, U'\u20A7'}, {0xA9, U'\u2310'},
    {0xB0, U'\u2591'}, {0xB3, U'\u2502'}, {0xBA, U'\u2551'}, {0xBB, U'\u2557'}, {0xBC, U'\u255D'},
    {0xC4, U'\u2500'}, {0xC8, U'\u255A'}, {0xC9, U'\u2554'}, {0xCD, U'\u2550'}, {0xDB, U'\u2588'},
    {0xE1, U'\u00DF'}, {0xE6, U'\u00B5'}, {0xED, U'\u03C6'}, {0xF9, U'\u2219'}, {0xFA, U'\u00B7'},
    {0xFE, U'\u25A0'}, {0xFF, U'\u00A0'},
};

TEST(Cp437, GlyphsIncludingThePicturesOfControlCodes) {
  for (const Glyph& g : kGlyphs) {
    EXPECT_EQ(pc::Cp437ToUnicode(g.code), g.unicode) << "code 0x" << std::hex << int(g.code);
  }
}

TEST(Cp437, EveryGlyphReadsBackAsItsCode) {
  // 0x00 shows as a blank, which reads back as the blank 0x20.
  for (int code = 1; code < 256; ++code) {
    EXPECT_EQ(pc::UnicodeToCp437(pc::Cp437ToUnicode(static_cast<uint8_t>(code))), code)
        << "code 0x" << std::hex << code;
  }
}

TEST(Cp437, TypedCharacters) {
  struct Case {
    char32_t typed;
    int code;
  };
  constexpr Case kCases[] = {
      {U'\0', 0},       {U'\r', 13},      {U'\x1B', 27},    {U'a', 'a'},      {U'\x7F', 0x7F},
      {U'\u00E9', 0x82}, {U'\u00A0', 0xFF}, {U'\u263A', 0x01}, {U'\u2302', 0x7F}, {U'\u03B2', 0xE1},
      {U'\u03BC', 0xE6}, {U'\u2126', 0xEA}, {U'\u20AC', -1},   {U'\u00C0', -1},  {U'\u0080', -1},
      {U'\U0001F600', -1},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(pc::UnicodeToCp437(c.typed), c.code) << "U+" << std::hex << uint32_t(c.typed);
  }
}

}  // namespace

namespace {

// The terminal places one glyph per cell: a glyph that the C library counts
// as wide or unprintable would shift the rest of its row.
TEST(Cp437, EveryGlyphIsOneTerminalCellWide) {
  const char* saved = std::setlocale(LC_CTYPE, nullptr);
  std::string restore = saved ? saved : "C";
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  for (int code = 0; code < 256; ++code) {
    EXPECT_EQ(wcwidth(static_cast<wchar_t>(pc::Cp437ToUnicode(static_cast<uint8_t>(code)))), 1)
        << "code 0x" << std::hex << code;
  }
  std::setlocale(LC_CTYPE, restore.c_str());
}

}  // namespace
