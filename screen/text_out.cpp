#include "screen/text_out.h"

#include "pc/console.h"

namespace screen {

namespace screen_internal {

void Put(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<uint8_t>(ch);
    if (c != '\n' && c != '\r') {
      int row = pc::TextRow();
      int column = pc::TextColumn();
      if (column > pc::kScreenColumns) {
        ++row;
        column = 1;
      }
      if (row > pc::kScreenRows || (row == pc::kScreenRows && column >= pc::kScreenColumns)) return;
    }
    pc::WriteChar(c);
  }
}

void PutAt(int row, int column, std::string_view text) {
  pc::SetTextPosition(row, column);
  Put(text);
}

void PutCharAt(int row, int column, uint8_t character) {
  char c = static_cast<char>(character);
  PutAt(row, column, std::string_view(&c, 1));
}

void SetColours(int colour, int background) {
  pc::SetTextColour(colour);
  pc::SetBackgroundColour(background);
}

std::string PadRight(std::string_view text, int width) {
  std::string out(text);
  if (width > 0 && out.size() < static_cast<size_t>(width)) out.append(width - out.size(), ' ');
  return out;
}

std::string Repeat(uint8_t character, int count) {
  return count > 0 ? std::string(count, static_cast<char>(character)) : std::string();
}

}  // namespace screen_internal

}  // namespace screen
