#include "screen/list.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "pc/console.h"
#include "screen/message.h"
#include "screen/text_out.h"

namespace screen {

using screen_internal::PadRight;
using screen_internal::kBottomLeft;
using screen_internal::kBottomRight;
using screen_internal::kDoubleBar;
using screen_internal::kDoubleRule;
using screen_internal::kTopLeft;
using screen_internal::kTopRight;
using screen_internal::Put;
using screen_internal::PutAt;
using screen_internal::PutCharAt;
using screen_internal::Repeat;
using screen_internal::SetColours;

namespace {

constexpr int kDescriptionOffset = 18;
constexpr int kDescriptionBytes = 61;  // 60 characters and the terminator
constexpr int kInstrumentOffset = 79;
constexpr int kInstrumentBytes = 11;
constexpr int kDescriptionWidth = 61;
constexpr int kMaxTitle = 76;  // the longest title the top frame has room for

constexpr uint8_t kSingleBar = 179;
constexpr uint8_t kRuleTee = 209;     // over the column split
constexpr uint8_t kRuleFoot = 207;    // under the column split

struct ColourPair {
  int background;
  int colour;
};
// Number, instrument, description; then the same for the highlighted row.
constexpr ColourPair kListRowColours[6] = {{2, 15}, {1, 15}, {4, 14}, {2, 15}, {7, 15}, {7, 14}};

void UsePair(int pair) { SetColours(kListRowColours[pair].colour, kListRowColours[pair].background); }

// The texts of a stored record, cut at the end of their fields so that a
// record without a terminator is never read past.
std::string TextField(const uint8_t* entry, int offset, int bytes) {
  const char* text = reinterpret_cast<const char*>(entry + offset);
  return std::string(text, strnlen(text, bytes));
}

void DrawEntryRow(const uint8_t* table, bool highlight, int row, int number, int entry) {
  const uint8_t* record = table + static_cast<size_t>(entry) * kListRecordSize;
  DrawListRow(highlight, row, number,
              TextField(record, kDescriptionOffset, kDescriptionBytes).c_str(), kDescriptionWidth,
              TextField(record, kInstrumentOffset, kInstrumentBytes).c_str());
}

void Send(const ListActions& actions, const uint8_t* table, int entry) {
  if (actions.sendPatch != nullptr)
    actions.sendPatch(table + static_cast<size_t>(entry) * kListRecordSize);
}

}  // namespace

void DrawListWindow(const char* title) {
  std::string text = title ? title : "";
  if (text.size() > kMaxTitle) text.resize(kMaxTitle);
  const int length = static_cast<int>(text.size());
  ClearMessageLine();

  SetColours(15, 3);
  pc::SetTextPosition(1, 1);
  std::string top = Repeat(kTopLeft, 1);
  int h = (76 - length) / 2;
  for (int i = 1; i <= h; ++i) top.push_back(static_cast<char>(i == 15 ? kRuleTee : kDoubleRule));
  top += " " + text + " ";
  if (length % 2 != 0) ++h;
  top += Repeat(kDoubleRule, h) + Repeat(kTopRight, 1);
  Put(top);

  PutAt(22, 1,
        Repeat(kBottomLeft, 1) + Repeat(kDoubleRule, 14) + Repeat(kRuleFoot, 1) +
            Repeat(kDoubleRule, 63) + Repeat(kBottomRight, 1));

  pc::SetBackgroundColour(0);
  PutAt(24, 1, std::string(79, ' '));

  pc::SetBackgroundColour(1);
  pc::SetTextColour(3);
  PutAt(25, 1,
        "  Position with \x18\x19/PgUp/PgDn, Press Enter to Select patch, B to mark it as B. ");
}

void DrawListRow(bool highlight, int row, int number, const char* description,
                 int descriptionWidth, const char* instrument) {
  if (row < 0 || row >= kListPageRows) return;  // only the window's rows
  if (descriptionWidth < 0 || descriptionWidth > kDescriptionWidth)
    descriptionWidth = kDescriptionWidth;
  const int screenRow = row + 2;
  const int split = 77 - descriptionWidth;  // column of the single bar
  const int offset = highlight ? 3 : 0;

  SetColours(15, 3);
  PutCharAt(screenRow, 1, kDoubleBar);

  UsePair(offset + 0);
  char numberText[16];
  if (number > 0)
    snprintf(numberText, sizeof numberText, "%3d", number);
  else
    memcpy(numberText, "   ", 4);
  Put(numberText);

  // Texts longer than their columns are cut, so the row never runs into
  // the frame.
  UsePair(offset + 1);
  std::string instrumentText(instrument ? instrument : "");
  const int instrumentWidth = split - 5;
  if (static_cast<int>(instrumentText.size()) > instrumentWidth) instrumentText.resize(instrumentWidth);
  PutAt(screenRow, 5, " " + PadRight(instrumentText, instrumentWidth) + " ");

  SetColours(15, 3);
  PutCharAt(screenRow, split, kSingleBar);

  UsePair(offset + 2);
  std::string descriptionText(description ? description : "");
  if (static_cast<int>(descriptionText.size()) > descriptionWidth) descriptionText.resize(descriptionWidth);
  Put(" " + PadRight(descriptionText, descriptionWidth) + " ");

  SetColours(15, 3);
  PutCharAt(screenRow, 80, kDoubleBar);
}

void DrawListPage(const uint8_t* table, int count, int rows, int first, int cursorRow,
                  int topNumber, const ListActions& actions) {
  if (rows > kListPageRows) rows = kListPageRows;
  int i = 0;
  if (table != nullptr && first >= 0) {
    for (; i < rows && first + i < count; ++i) {
      const bool highlight = i == cursorRow;
      DrawEntryRow(table, highlight, i, topNumber + i, first + i);
      if (highlight) Send(actions, table, first + i);
    }
  }
  for (; i < rows; ++i) DrawListRow(false, i, 0, "", kDescriptionWidth, "");
}

void MoveListCursor(const uint8_t* table, int count, int delta, int& first, int& row,
                    int& number, const ListActions& actions) {
  if (table == nullptr || count < 1) return;
  const int target = number + delta;
  const bool atEdge = (delta < 0 && row <= 0) || (delta > 0 && row >= kListPageRows - 1) ||
                      delta > 1 || delta < -1;
  const bool outside = target < 1 || target > count;
  // target - row is the number the top row would get.
  const bool clamp = count > kListPageRows &&
                     (target - row < 1 || target - row + kListPageRows > count);

  if (!atEdge && !outside) {
    if (first + row < 0 || first + row + delta < 0 || first + row + delta >= count) return;
    DrawEntryRow(table, false, row, number, first + row);
    row += delta;
    number += delta;
    DrawEntryRow(table, true, row, number, first + row);
    Send(actions, table, first + row);
  } else if (clamp) {
    const int top = delta > 0 ? count - (kListPageRows - 1) : 1;
    first = top - 1;
    number = top + row;
    DrawListPage(table, count, kListPageRows, first, row, top, actions);
  } else if (outside) {
    // Nothing before the first entry or after the last.
  } else {
    first += delta;
    number += delta;
    DrawListPage(table, count, kListPageRows, first, row, number - row, actions);
  }
}

const uint8_t* BrowseList(const uint8_t* table, int count, const ListActions& actions) {
  if (table == nullptr || count < 1) return nullptr;
  int first = 0;
  int row = 0;
  int number = 1;
  DrawListPage(table, count, kListPageRows, first, row, number, actions);

  for (;;) {
    int key = pc::ReadKey();
    if (key >= 'a' && key <= 'z') key = toupper(key);
    if (key == 0 || key == 0xE0) {
      int delta = 0;
      switch (pc::ReadKey()) {
        case 0x48: delta = -1; break;                // cursor up
        case 0x50: delta = 1; break;                 // cursor down
        case 0x49: delta = -kListPageRows; break;    // PgUp
        case 0x51: delta = kListPageRows; break;     // PgDn
        default: break;
      }
      if (delta != 0) MoveListCursor(table, count, delta, first, row, number, actions);
    } else if (key == 13) {
      return table + static_cast<size_t>(first + row) * kListRecordSize;
    } else if (key == 27) {
      return nullptr;
    } else if (key == 'A') {
      if (actions.toggleNote != nullptr) actions.toggleNote();
    } else if (key == 'B' && actions.markCompare != nullptr) {
      const uint8_t* marked = table + static_cast<size_t>(first + row) * kListRecordSize;
      actions.markCompare(marked);
      const std::string description = TextField(marked, kDescriptionOffset, kDescriptionBytes);
      SetColours(14, 0);
      PutAt(24, 1, PadRight("B: " + (description.empty() ? std::string("(no description)") : description), 79));
    }
  }
}

}  // namespace screen
