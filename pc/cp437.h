// Code page 437, the PC's character set, and Unicode.
//
// The screen buffer holds CP437 bytes; a UTF-8 terminal shows each one as the
// Unicode character that the PC's character generator drew for it, including
// the pictures of 0x01-0x1F and 0x7F. Characters typed in the terminal come
// back the other way.
#pragma once

#include <cstdint>

namespace pc {

// The Unicode character shown for a CP437 byte. 0x00 shows as a blank.
char32_t Cp437ToUnicode(uint8_t code);

// The CP437 byte of a Unicode character, or -1 when CP437 has no such
// character. ASCII (0x00-0x7F) maps to itself, control codes included, so
// that keys such as Enter and Escape keep their codes.
int UnicodeToCp437(char32_t character);

}  // namespace pc
