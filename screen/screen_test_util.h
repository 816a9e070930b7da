// Helpers for the screen tests: reading cells back from the headless console
// and comparing the whole screen against an expected picture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "pc/console.h"

namespace screen {

namespace screen_test {

inline std::string Text(int row, int column, int length) {
  return pc::ScreenRowBytes(row).substr(column - 1, length);
}

// The characters of one column over rows first..last, top to bottom.
inline std::string ColumnText(int column, int first, int last) {
  std::string out;
  for (int row = first; row <= last; ++row) out.push_back(static_cast<char>(pc::ScreenCell(row, column).character));
  return out;
}

inline ::testing::AssertionResult HasColours(int row, int from, int to, int colour, int background) {
  for (int column = from; column <= to; ++column) {
    pc::Cell cell = pc::ScreenCell(row, column);
    if ((colour >= 0 && cell.colour != colour) || cell.background != background)
      return ::testing::AssertionFailure()
             << "row " << row << " column " << column << ": colour " << int(cell.colour) << " on "
             << int(cell.background) << ", expected " << colour << " on " << background;
  }
  return ::testing::AssertionSuccess();
}

inline std::string Repeat(uint8_t c, int count) { return std::string(count, static_cast<char>(c)); }

// An expected picture of the screen: characters and backgrounds always
// compared; text colours compared where given (a blank's colour is invisible).
class ScreenModel {
 public:
  static constexpr int kAny = -1;
  struct Expected {
    uint8_t character = ' ';
    int colour = kAny;
    int background = 0;
  };

  void Paint(int row, int column, std::string_view text, int colour, int background) {
    for (char c : text) {
      cells_[row - 1][column - 1] = {static_cast<uint8_t>(c), colour, background};
      ++column;
    }
  }

  ::testing::AssertionResult Matches() const {
    std::ostringstream faults;
    int count = 0;
    for (int row = 1; row <= pc::kScreenRows; ++row) {
      for (int column = 1; column <= pc::kScreenColumns; ++column) {
        const Expected& want = cells_[row - 1][column - 1];
        pc::Cell got = pc::ScreenCell(row, column);
        if (got.character != want.character || got.background != want.background ||
            (want.colour != kAny && got.colour != want.colour)) {
          if (++count <= 12)
            faults << "\n  row " << row << " column " << column << ": got " << int(got.character)
                   << " " << int(got.colour) << " on " << int(got.background) << ", expected "
                   << int(want.character) << " " << want.colour << " on " << want.background;
        }
      }
    }
    if (count == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << count << " cells differ:" << faults.str();
  }

 private:
  Expected cells_[pc::kScreenRows][pc::kScreenColumns];
};

}  // namespace screen_test

}  // namespace screen
