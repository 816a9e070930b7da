// Drawing helpers shared by the screens of this folder (not part of the
// folder's public interface).
//
// Every write goes through Put, which stops before the last cell of the
// screen (row 25, column 80): on the PC, writing that cell through the
// console makes the screen scroll, so no screen ever touches it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace screen {

namespace screen_internal {

// Writes text at the text position, cut before row 25 column 80.
void Put(std::string_view text);
void PutAt(int row, int column, std::string_view text);
void PutCharAt(int row, int column, uint8_t character);
// Text colour first, then background, as the screens set them.
void SetColours(int colour, int background);
// text left-justified in width columns ("%-*s"); longer text is kept whole.
std::string PadRight(std::string_view text, int width);
// count copies of one CP437 character; empty for a count below 1.
std::string Repeat(uint8_t character, int count);

// The double-line frame of the list and help windows, in CP437.
constexpr uint8_t kDoubleBar = 186;
constexpr uint8_t kDoubleRule = 205;
constexpr uint8_t kTopLeft = 201;
constexpr uint8_t kTopRight = 187;
constexpr uint8_t kBottomLeft = 200;
constexpr uint8_t kBottomRight = 188;

}  // namespace screen_internal

}  // namespace screen
