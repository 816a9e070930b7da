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

// A column's text with the one space either side that parts it from its
// neighbours. Appended in place: "x" + std::string&& makes GCC's -O3 see an
// overlapping copy that cannot happen (-Wrestrict).
std::string Spaced(std::string text) {
  text.insert(text.begin(), ' ');
  text.push_back(' ');
  return text;
}

int DescriptionWidthFor(int numberWidth) { return kDescriptionWidth + 3 - numberWidth; }

void DrawRecordRow(const ListWindow& w, const uint8_t* record, bool highlight, int row,
                   int number) {
  DrawListRow(highlight, row, number,
              TextField(record, kDescriptionOffset, kDescriptionBytes).c_str(),
              DescriptionWidthFor(w.numberWidth),
              TextField(record, kInstrumentOffset, kInstrumentBytes).c_str());
}

void DrawBlankRow(const ListWindow& w, int row) {
  DrawListRow(false, row, 0, "", DescriptionWidthFor(w.numberWidth), "");
}

// The record of an entry, reading another window when the table does not
// hold it; nullptr when the list has no such entry (any more).
const uint8_t* Entry(ListWindow& w, int entry) {
  if (w.table == nullptr || entry < 0 || entry >= w.count) return nullptr;
  if (entry < w.base || entry >= w.base + w.filled) {
    if (w.reach == nullptr || !w.reach(&w, entry)) return nullptr;
    if (entry < w.base || entry >= w.base + w.filled || entry >= w.count) return nullptr;
  }
  return w.table + static_cast<size_t>(entry - w.base) * kListRecordSize;
}

void DrawEntryRow(ListWindow& w, bool highlight, int row, int number, int entry) {
  if (const uint8_t* record = Entry(w, entry))
    DrawRecordRow(w, record, highlight, row, number);
  else
    DrawBlankRow(w, row);
}

void Send(const ListActions& actions, ListWindow& w, int entry) {
  const uint8_t* record = Entry(w, entry);
  if (actions.sendPatch != nullptr && record != nullptr) actions.sendPatch(record);
}

constexpr std::string_view kInstructionLine =
    "  Position with \x18\x19/PgUp/PgDn, Press Enter to Select patch, B to mark it as B. ";

void DrawInstructionLine() {
  pc::SetBackgroundColour(1);
  pc::SetTextColour(3);
  PutAt(25, 1, std::string(kInstructionLine));
}

void DrawSearchLine(const std::string& text) {
  pc::SetBackgroundColour(1);
  pc::SetTextColour(15);
  std::string line = " Search: " + text + "_";
  const std::string hint = "Enter keeps the list, Esc shows all ";
  // As wide as the instruction line it stands in for, so none of that is
  // left showing beside it.
  if (line.size() + hint.size() < kInstructionLine.size())
    line.append(kInstructionLine.size() - line.size() - hint.size(), ' ');
  PutAt(25, 1, line + hint);
}

ListWindow WholeTable(const uint8_t* table, int count) {
  ListWindow w;
  w.table = table;
  w.count = count;
  w.filled = count;
  return w;
}

void DrawPage(ListWindow& w, int rows, int first, int cursorRow, int topNumber,
              const ListActions& actions) {
  if (rows > kListPageRows) rows = kListPageRows;
  int i = 0;
  if (w.table != nullptr && first >= 0) {
    for (; i < rows && first + i < w.count; ++i) {
      const uint8_t* record = Entry(w, first + i);
      if (record == nullptr) break;
      const bool highlight = i == cursorRow;
      DrawRecordRow(w, record, highlight, i, topNumber + i);
      if (highlight && actions.sendPatch != nullptr) actions.sendPatch(record);
    }
  }
  for (; i < rows; ++i) DrawBlankRow(w, i);
}

void MoveCursor(ListWindow& w, int delta, int& first, int& row, int& number,
                const ListActions& actions) {
  const int count = w.count;
  if (w.table == nullptr || count < 1) return;
  const int target = number + delta;
  const bool atEdge = (delta < 0 && row <= 0) || (delta > 0 && row >= kListPageRows - 1) ||
                      delta > 1 || delta < -1;
  const bool outside = target < 1 || target > count;
  // target - row is the number the top row would get.
  const bool clamp = count > kListPageRows &&
                     (target - row < 1 || target - row + kListPageRows > count);

  if (!atEdge && !outside) {
    if (first + row < 0 || first + row + delta < 0 || first + row + delta >= count) return;
    DrawEntryRow(w, false, row, number, first + row);
    row += delta;
    number += delta;
    DrawEntryRow(w, true, row, number, first + row);
    Send(actions, w, first + row);
  } else if (clamp) {
    const int top = delta > 0 ? count - (kListPageRows - 1) : 1;
    first = top - 1;
    number = top + row;
    DrawPage(w, kListPageRows, first, row, top, actions);
  } else if (outside) {
    // Nothing before the first entry or after the last.
  } else {
    first += delta;
    number += delta;
    DrawPage(w, kListPageRows, first, row, number - row, actions);
  }
}

// After a window that could not be read (another program erased patches
// meanwhile), the cursor goes back inside the list that is left.
void Settle(ListWindow& w, int& first, int& row, int& number, const ListActions& actions) {
  if (w.count < 1 || first + row < w.count) return;
  first = w.count > kListPageRows ? w.count - kListPageRows : 0;
  row = w.count - 1 - first;
  number = w.count;
  DrawPage(w, kListPageRows, first, row, first + 1, actions);
}

}  // namespace

int ListNumberWidth(int count) {
  int width = 3;
  for (int most = 999; count > most && width < 6; most = most * 10 + 9) ++width;
  return width;
}

void DrawListWindow(const char* title, int numberWidth) {
  if (numberWidth < 3 || numberWidth > 6) numberWidth = 3;
  const int split = 13 + numberWidth;  // the column of the single bar
  std::string text = title ? title : "";
  if (text.size() > kMaxTitle) text.resize(kMaxTitle);
  const int length = static_cast<int>(text.size());
  ClearMessageLine();

  SetColours(15, 3);
  pc::SetTextPosition(1, 1);
  std::string top = Repeat(kTopLeft, 1);
  int h = (76 - length) / 2;
  for (int i = 1; i <= h; ++i)
    top.push_back(static_cast<char>(i == split - 1 ? kRuleTee : kDoubleRule));
  top += " " + text + " ";
  if (length % 2 != 0) ++h;
  top += Repeat(kDoubleRule, h) + Repeat(kTopRight, 1);
  Put(top);

  PutAt(22, 1,
        Repeat(kBottomLeft, 1) + Repeat(kDoubleRule, split - 2) + Repeat(kRuleFoot, 1) +
            Repeat(kDoubleRule, 79 - split) + Repeat(kBottomRight, 1));

  pc::SetBackgroundColour(0);
  PutAt(24, 1, std::string(79, ' '));
  DrawInstructionLine();
}

void DrawListRow(bool highlight, int row, int number, const char* description,
                 int descriptionWidth, const char* instrument) {
  if (row < 0 || row >= kListPageRows) return;  // only the window's rows
  if (descriptionWidth < 0 || descriptionWidth > kDescriptionWidth)
    descriptionWidth = kDescriptionWidth;
  const int screenRow = row + 2;
  const int split = 77 - descriptionWidth;  // column of the single bar
  // The number takes what the description gave up: 3 columns as drawn for
  // 512 patches, up to 6 for the longest lists.
  const int numberWidth = split - 13 < 3 ? 3 : split - 13 > 6 ? 6 : split - 13;
  const int instrumentColumn = 2 + numberWidth;
  const int offset = highlight ? 3 : 0;

  SetColours(15, 3);
  PutCharAt(screenRow, 1, kDoubleBar);

  UsePair(offset + 0);
  char numberText[72];
  if (number > 0)
    snprintf(numberText, sizeof numberText, "%*d", numberWidth, number);
  else
    snprintf(numberText, sizeof numberText, "%*s", numberWidth, "");
  Put(numberText);

  // Texts longer than their columns are cut, so the row never runs into
  // the frame.
  UsePair(offset + 1);
  std::string instrumentText(instrument ? instrument : "");
  const int instrumentWidth = split - instrumentColumn;
  if (static_cast<int>(instrumentText.size()) > instrumentWidth) instrumentText.resize(instrumentWidth);
  PutAt(screenRow, instrumentColumn, Spaced(PadRight(instrumentText, instrumentWidth)));

  SetColours(15, 3);
  PutCharAt(screenRow, split, kSingleBar);

  UsePair(offset + 2);
  std::string descriptionText(description ? description : "");
  if (static_cast<int>(descriptionText.size()) > descriptionWidth) descriptionText.resize(descriptionWidth);
  Put(Spaced(PadRight(descriptionText, descriptionWidth)));

  SetColours(15, 3);
  PutCharAt(screenRow, 80, kDoubleBar);
}

void DrawListPage(const uint8_t* table, int count, int rows, int first, int cursorRow,
                  int topNumber, const ListActions& actions) {
  ListWindow w = WholeTable(table, count);
  DrawPage(w, rows, first, cursorRow, topNumber, actions);
}

void MoveListCursor(const uint8_t* table, int count, int delta, int& first, int& row,
                    int& number, const ListActions& actions) {
  ListWindow w = WholeTable(table, count);
  MoveCursor(w, delta, first, row, number, actions);
}

const uint8_t* BrowseList(const uint8_t* table, int count, const ListActions& actions) {
  if (table == nullptr || count < 1) return nullptr;
  ListWindow w = WholeTable(table, count);
  return BrowseList(w, actions);
}

namespace {

// The search line on the bottom row: each typed character narrows the list
// (once the keys typed ahead are in); Enter keeps the narrowed list, Escape
// brings the whole list back. Leaves the cursor on the first entry.
void SearchAsTyped(ListWindow& w, const ListSearch& search, std::string& text, int& first,
                   int& row, int& number, const ListActions& actions) {
  char title[128];
  bool stale = false;  // the list is not yet narrowed to the text shown
  auto show = [&]() {
    w.numberWidth = ListNumberWidth(w.count);
    DrawListWindow(title, w.numberWidth);
    first = 0;
    row = 0;
    number = 1;
    DrawPage(w, kListPageRows, first, row, number, actions);
  };
  DrawSearchLine(text);
  for (;;) {
    int key = pc::ReadKey();
    if (key == 0 || key == 0xE0) {
      pc::ReadKey();  // no cursor or function key edits the text
      continue;
    }
    if (key == 27) {
      text.clear();
      search.narrow(&w, "", false, title, sizeof title);
      show();
      return;
    }
    if (key == 13) {
      if (stale && search.narrow(&w, text.c_str(), false, title, sizeof title)) {
        stale = false;
        show();
      }
      if (w.count == 0) {
        DrawSearchLine(text);
        continue;  // nothing to keep
      }
      DrawInstructionLine();
      return;
    }
    if (key == 8 || key == 127) {
      if (text.empty()) continue;
      text.pop_back();
    } else if (key >= 32 && key <= 254 && static_cast<int>(text.size()) < kListSearchLength) {
      text.push_back(static_cast<char>(key));
    } else {
      continue;
    }
    // A key typed ahead changes the text again: narrow once it is in.
    stale = pc::KeyWaiting() || !search.narrow(&w, text.c_str(), true, title, sizeof title);
    if (!stale) show();
    DrawSearchLine(text);
  }
}

}  // namespace

const uint8_t* BrowseList(ListWindow& w, const ListActions& actions, const ListSearch* search) {
  if (w.table == nullptr || w.count < 1) return nullptr;
  int first = 0;
  int row = 0;
  int number = 1;
  std::string searched;
  w.numberWidth = ListNumberWidth(w.count);
  DrawPage(w, kListPageRows, first, row, number, actions);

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
      if (delta != 0) {
        MoveCursor(w, delta, first, row, number, actions);
        Settle(w, first, row, number, actions);
      }
    } else if (key == 13) {
      if (const uint8_t* chosen = Entry(w, first + row)) return chosen;
    } else if (key == 27) {
      return nullptr;
    } else if (key == 'A') {
      if (actions.toggleNote != nullptr) actions.toggleNote();
    } else if (key == 'B' && actions.markCompare != nullptr) {
      const uint8_t* marked = Entry(w, first + row);
      if (marked == nullptr) continue;
      actions.markCompare(marked);
      const std::string description = TextField(marked, kDescriptionOffset, kDescriptionBytes);
      SetColours(14, 0);
      PutAt(24, 1, PadRight("B: " + (description.empty() ? std::string("(no description)") : description), 79));
    } else if (key == '/' && search != nullptr && search->narrow != nullptr) {
      SearchAsTyped(w, *search, searched, first, row, number, actions);
    }
  }
}

}  // namespace screen
