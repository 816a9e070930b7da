/*
 * Exercises the patch list browser through its public calls, with typed keys going in and screen
 * cells, return values and recorded callbacks coming out. A test builds a table or window of
 * made-up records, queues its whole key sequence with pc::FeedKeys, and only then calls
 * BrowseList, which consumes the keys until Enter or Escape ends it. The fakes write to file-level
 * globals, because the action and window hooks are plain function pointers that cannot carry
 * state. ListTest resets the console and the two most used globals before each test, and the
 * others are reset by the tests that use them. Two parameterised suites cover key movement and the
 * search as tables of cases, while single tests cover drawing, marking and lists longer than the
 * table.
 */
#include "screen/list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pc/console.h"
#include "screen/screen_test_util.h"

namespace screen {

namespace {

using screen_test::HasColours;
using screen_test::Repeat;
using screen_test::Text;

// What the list asked the instrument to do.
std::vector<int> g_sent;  // tone byte 0 of each patch sent: the entry's index
int g_toggles = 0;
// Recording tone byte 0 is enough to identify the patch, since MakeTable puts the entry's index
// there. The order of the calls is kept, so resends show up as repeated indices.
void FakeSendPatch(const uint8_t* tone) { g_sent.push_back(tone[0]); }
void FakeToggleNote() { ++g_toggles; }
// Only the first two members are given, so markCompare stays null and B does nothing unless a test
// copies this and sets it.
const ListActions kActions{FakeSendPatch, FakeToggleNote};

// A table of count records: entry i has tone byte 0 = i, description
// "Patch i", instrument "Inst i".
std::vector<uint8_t> MakeTable(int count) {
  // The zero fill leaves the unused bytes of each record at 0, so the strings copied in below are
  // followed by zeros up to the end of their fields.
  std::vector<uint8_t> table(static_cast<size_t>(count) * kListRecordSize, 0);
  for (int i = 0; i < count; ++i) {
    uint8_t* record = &table[static_cast<size_t>(i) * kListRecordSize];
    // One byte identifies entries 0 to 255 only; a larger table would need the index split over
    // two bytes, as MakeEntry does for the long list.
    record[0] = static_cast<uint8_t>(i);
    const std::string description = "Patch " + std::to_string(i);
    // The modulo keeps the text within the 11 bytes from offset 79 to the end of the 90-byte
    // record: the longest, "Inst 999", takes 9 with its terminator.
    const std::string instrument = "Inst " + std::to_string(i % 1000);
    memcpy(record + 18, description.c_str(), description.size() + 1);
    memcpy(record + 79, instrument.c_str(), instrument.size() + 1);
  }
  return table;
}

// An extended key arrives as two bytes, a zero prefix and then the scan code, so it must stay in
// one piece when sequences are joined.
std::vector<uint8_t> Ext(uint8_t scan) { return {0, scan}; }
const std::vector<uint8_t> kUp = Ext(0x48), kDown = Ext(0x50), kPgUp = Ext(0x49),
                           kPgDn = Ext(0x51);
const std::vector<uint8_t> kEnter = {13}, kEscape = {27};

// Joins key sequences in order. A plain character can be given as a braced byte, so Keys({kDown,
// {'a'}, kEnter}) yields 0, 0x50, 'a', 13.
std::vector<uint8_t> Keys(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
std::vector<uint8_t> Times(int n, const std::vector<uint8_t>& key) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), key.begin(), key.end());
  return out;
}
// Both ends are included and the direction follows from their order: Range(19, 0) gives the twenty
// values 19 down to 0. The end is tested after the push, so equal ends give one value.
std::vector<int> Range(int from, int to) {  // from..to, counting either way
  std::vector<int> out;
  for (int i = from;; i += from <= to ? 1 : -1) {
    out.push_back(i);
    if (i == to) break;
  }
  return out;
}
std::vector<int> Join(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The number shown on a list row (0 when blank) and the highlighted rows.
int NumberOn(int listRow) { return atoi(Text(listRow + 2, 2, 3).c_str()); }
// Finds highlighted rows by the background of column 5, which belongs to the instrument column
// when entry numbers are three digits wide. It returns all of them, so a row left highlighted
// after a move makes the comparison fail.
std::vector<int> HighlightedRows() {
  std::vector<int> rows;
  for (int r = 0; r < kListPageRows; ++r)
    if (pc::ScreenCell(r + 2, 5).background == 7) rows.push_back(r);
  return rows;
}

// The recording globals outlive a test, so they are cleared here; otherwise one case's sent
// patches would be counted in the next. g_marked, g_sentEntries and the search globals are not
// covered and must be reset by the tests that use them.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetConsoleForTest();
    pc::SetTextMode();
    g_sent.clear();
    g_toggles = 0;
  }
};

// One key sequence and the state it must leave behind. The result and sent values are entry
// indices from 0, while topNumber is the number drawn on the first row, counted from 1. The sent
// list begins with 0 in each case because opening the list already sends the first entry.
struct BrowseCase {
  const char* name;
  int count;
  std::vector<uint8_t> keys;  // ending with Enter or Escape
  int result;                 // chosen entry, -1 for none
  std::vector<int> sent;
  int topNumber;
  int cursorRow;
  int toggles = 0;
};

class BrowseTest : public ListTest, public ::testing::WithParamInterface<BrowseCase> {};

TEST_P(BrowseTest, KeysMoveTheHighlightAndSendPatches) {
  const BrowseCase& c = GetParam();
  std::vector<uint8_t> table = MakeTable(c.count);
  pc::FeedKeys(c.keys);
  const uint8_t* chosen = BrowseList(table.data(), c.count, kActions);
  if (c.result < 0) {
    EXPECT_EQ(chosen, nullptr);
  } else {
    // Compares addresses, not contents: the browser must return a pointer into the caller's table
    // rather than a copy.
    EXPECT_EQ(chosen, table.data() + static_cast<size_t>(c.result) * kListRecordSize);
  }
  EXPECT_EQ(g_sent, c.sent);
  EXPECT_EQ(g_toggles, c.toggles);
  EXPECT_EQ(NumberOn(0), c.topNumber);
  // Comparing with a one-element vector checks both that the cursor row is highlighted and that no
  // other row is.
  EXPECT_EQ(HighlightedRows(), std::vector<int>{c.cursorRow});
  // Every filled row shows consecutive numbers and its own entry.
  for (int r = 0; r < kListPageRows && c.topNumber + r <= c.count; ++r) {
    EXPECT_EQ(NumberOn(r), c.topNumber + r);
    // Row number n shows entry n - 1. The name is padded to the ten characters read back: with
    // topNumber 20 and r 3, the row is numbered 23 and reads "Patch 22" and two spaces.
    EXPECT_EQ(Text(r + 2, 18, 10), "Patch " + std::to_string(c.topNumber + r - 1) +
                                       std::string(4 - std::to_string(c.topNumber + r - 1).size(), ' '));
  }
  // An empty queue shows that the final key ended the browsing; had an earlier key ended it, the
  // rest would still be waiting.
  EXPECT_FALSE(pc::KeyWaiting());
}

// Pages keep the cursor row and stop at the list's ends. With 39 entries, PgDn from row 3 moves
// the first entry from 0 to 39 - 20 = 19, so the top number is 20 and entry 19 + 3 = 22 is sent.
// With 45 entries the first entry goes 0, 20, 25, then back 5, 0. At either end, a list longer
// than a page sends the current patch again, whereas a list of twenty or fewer ignores the key,
// hence the doubled index in some sent lists.
INSTANTIATE_TEST_SUITE_P(
    BrowseList, BrowseTest,
    ::testing::Values(
        BrowseCase{"OneEntryIgnoresEveryMove", 1, Keys({kUp, kDown, kPgUp, kPgDn, kEnter}), 0, {0}, 1, 0},
        BrowseCase{"TwentyEntriesPagesDoNothing", 20, Keys({kPgDn, kPgUp, kEnter}), 0, {0}, 1, 0},
        BrowseCase{"TwentyEntriesDownStopsAtTheLast", 20, Keys({Times(20, kDown), kEnter}), 19,
                   Range(0, 19), 1, 19},
        BrowseCase{"FiveEntriesDownOnTheLastDoesNothing", 5, Keys({Times(5, kDown), kEscape}), -1,
                   Range(0, 4), 1, 4},
        BrowseCase{"DownOnTheBottomRowScrollsOne", 25, Keys({Times(20, kDown), kEnter}), 20,
                   Range(0, 20), 2, 19},
        BrowseCase{"DownOnTheLastOfALongListRedrawsAndResends", 25, Keys({Times(25, kDown), kEscape}),
                   -1, Join({Range(0, 24), {24}}), 6, 19},
        BrowseCase{"UpOnTheTopRowScrollsBack", 25, Keys({Times(20, kDown), Times(20, kUp), kEnter}), 0,
                   Join({Range(0, 20), Range(19, 0)}), 1, 0},
        BrowseCase{"UpOnTheFirstOfALongListRedrawsAndResends", 39, Keys({kUp, kEscape}), -1, {0, 0}, 1,
                   0},
        BrowseCase{"PgDnFromTheFirstPageShowsTheLastTwenty", 39, Keys({Times(3, kDown), kPgDn, kEnter}),
                   22, {0, 1, 2, 3, 22}, 20, 3},
        BrowseCase{"PgUpFromEntryTwentyOnTopShowsTheFirstTwenty", 39,
                   Keys({Times(3, kDown), kPgDn, kPgUp, kEnter}), 3, {0, 1, 2, 3, 22, 3}, 1, 3},
        BrowseCase{"PgDnOnTheLastPageRedrawsIt", 39, Keys({kPgDn, kPgDn, kEnter}), 19, {0, 19, 19}, 20,
                   0},
        BrowseCase{"PagesScrollByTwentyInsideTheList", 45, Keys({kPgDn, kPgDn, kPgUp, kPgUp, kEnter}), 0,
                   {0, 20, 25, 5, 0}, 1, 0},
        BrowseCase{"AToggleTheNoteWithoutMoving", 3, Keys({kDown, {'a'}, {'A'}, kEnter}), 1, {0, 1}, 1, 1,
                   2},
        BrowseCase{"OtherKeysAreIgnoredAndPrefix224Works", 3,
                   Keys({{'x'}, {'1'}, Ext(0x3B), {224, 0x50}, {'q'}, kEnter}), 1, {0, 1}, 1, 1}),
    [](const ::testing::TestParamInfo<BrowseCase>& info) { return std::string(info.param.name); });

// Checks the full layout cell by cell. For three-digit numbers the border is in columns 1 and 80,
// the number in 2 to 4, the instrument in 5 to 15, the split in 16 and the description in 17 to
// 79.
TEST_F(ListTest, WindowWithOneEntry) {
  std::vector<uint8_t> table = MakeTable(1);
  DrawListWindow("1 Inst 0 on File");
  pc::FeedKeys(kEnter);
  ASSERT_EQ(BrowseList(table.data(), 1, kActions), table.data());

  // Title of 16 characters: 30 rules each side.
  EXPECT_EQ(pc::ScreenRowBytes(1), Repeat(201, 1) + Repeat(205, 14) + Repeat(209, 1) +
                                       Repeat(205, 15) + " 1 Inst 0 on File " + Repeat(205, 30) +
                                       Repeat(187, 1));
  EXPECT_TRUE(HasColours(1, 1, 80, 15, 3));

  // The highlighted entry.
  EXPECT_EQ(pc::ScreenRowBytes(2), Repeat(186, 1) + "  1" + " Inst 0    " + Repeat(179, 1) + " Patch 0" +
                                       std::string(55, ' ') + Repeat(186, 1));
  EXPECT_TRUE(HasColours(2, 1, 1, 15, 3));
  // The number keeps its own background of 2 even on the highlighted row; only the instrument and
  // description columns change to 7.
  EXPECT_TRUE(HasColours(2, 2, 4, 15, 2));
  EXPECT_TRUE(HasColours(2, 5, 15, 15, 7));
  EXPECT_TRUE(HasColours(2, 16, 16, 15, 3));
  EXPECT_TRUE(HasColours(2, 17, 79, 14, 7));
  EXPECT_TRUE(HasColours(2, 80, 80, 15, 3));

  // Rows 3 to 21 are empty rows with no number.
  for (int row = 3; row <= 21; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(pc::ScreenRowBytes(row), Repeat(186, 1) + std::string(14, ' ') + Repeat(179, 1) +
                                           std::string(63, ' ') + Repeat(186, 1));
    EXPECT_TRUE(HasColours(row, 2, 4, 15, 2));
    EXPECT_TRUE(HasColours(row, 5, 15, 15, 1));
    EXPECT_TRUE(HasColours(row, 17, 79, 14, 4));
  }

  EXPECT_EQ(pc::ScreenRowBytes(22), Repeat(200, 1) + Repeat(205, 14) + Repeat(207, 1) +
                                        Repeat(205, 63) + Repeat(188, 1));
  EXPECT_TRUE(HasColours(22, 1, 80, 15, 3));
  EXPECT_EQ(Text(23, 1, 79), std::string(79, ' '));
  EXPECT_TRUE(HasColours(23, 1, 79, -1, 0));
  EXPECT_EQ(Text(24, 1, 79), std::string(79, ' '));
  EXPECT_TRUE(HasColours(24, 1, 79, -1, 0));
  EXPECT_EQ(Text(25, 1, 78), "  Position with \x18\x19/PgUp/PgDn, Press Enter to Select patch, B to mark it as B. ");
  EXPECT_TRUE(HasColours(25, 1, 78, 3, 1));
  EXPECT_EQ(pc::ScreenCell(25, 80).background, 0);
}

// The title is centred with a space on each side, and an odd leftover rule goes to the right. Its
// first column is 3 + (76 - length) / 2 rounded down: 15 characters give 3 + 30 = 33, and an empty
// title gives 41.
TEST_F(ListTest, TopFrameForTitlesOfEveryLength) {
  const struct {
    std::string title;
    int titleColumn;
  } cases[] = {
      {"12 Patches on File", 32},  // even: 29 rules each side
      {"3 Piano on File", 33},     // odd: 30 before, 31 after
      {"", 41},
      {std::string(76, 't'), 3},
      {std::string(90, 'u'), 3},  // cut to the 76 that fit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    pc::ResetConsoleForTest();
    DrawListWindow(c.title.c_str());
    const std::string top = pc::ScreenRowBytes(1);
    EXPECT_EQ(static_cast<uint8_t>(top[0]), 201);
    EXPECT_EQ(static_cast<uint8_t>(top[79]), 187);
    // Of the 80 columns, two go to the corners and two to the spaces around the title, which
    // leaves 76.
    const std::string shown = c.title.substr(0, 76);
    // titleColumn counts from 1 and the string from 0, so subtracting 2 lands on the space before
    // the title.
    EXPECT_EQ(top.substr(c.titleColumn - 2, shown.size() + 2), " " + shown + " ");
    // The split mark sits in column 16. A title starting at column 17 or earlier covers it, itself
    // or with its leading space, so the mark is checked only for shorter titles.
    if (c.titleColumn > 17) {
      EXPECT_EQ(static_cast<uint8_t>(top[15]), 209);
    }
    // Drawing the window leaves the list rows blank; they are filled by the browser.
    EXPECT_EQ(pc::ScreenRowBytes(2), std::string(80, ' '));
  }
}

// After one Down the first row must be back in its plain colours, which shows that a move repaints
// the row it leaves as well as the one it enters.
TEST_F(ListTest, PlainRowsUseTheirOwnColours) {
  std::vector<uint8_t> table = MakeTable(3);
  pc::FeedKeys(Keys({kDown, kEscape}));
  BrowseList(table.data(), 3, kActions);
  EXPECT_TRUE(HasColours(2, 2, 4, 15, 2));
  EXPECT_TRUE(HasColours(2, 5, 15, 15, 1));
  EXPECT_TRUE(HasColours(2, 17, 79, 14, 4));
  EXPECT_TRUE(HasColours(3, 5, 15, 15, 7));
  EXPECT_TRUE(HasColours(3, 17, 79, 14, 7));
}

// Fields filled to their last byte have no terminator, so drawing must stop by width: 10
// characters of the instrument and 61 of the description, which is the whole span from offset 18
// to 78.
TEST_F(ListTest, RecordsWithoutTerminatorsStayInTheirColumns) {
  std::vector<uint8_t> table(2 * kListRecordSize, 'x');
  // Byte 0 is set apart from the filler so that the sent entry can still be told by its index.
  table[0] = 0;
  table[kListRecordSize] = 1;
  pc::FeedKeys(kEscape);
  BrowseList(table.data(), 2, kActions);
  EXPECT_EQ(pc::ScreenRowBytes(2), Repeat(186, 1) + "  1 " + std::string(10, 'x') + Repeat(179, 1) +
                                       " " + std::string(61, 'x') + " " + Repeat(186, 1));
  EXPECT_EQ(g_sent, std::vector<int>{0});
}

// A count of 0 or a null table returns nullptr at once, before a patch is sent or a key is read.
TEST_F(ListTest, NoEntriesNoBrowsing) {
  std::vector<uint8_t> table = MakeTable(1);
  pc::FeedKeys("z");
  EXPECT_EQ(BrowseList(table.data(), 0, kActions), nullptr);
  EXPECT_EQ(BrowseList(nullptr, 3, kActions), nullptr);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_TRUE(pc::KeyWaiting());  // nothing was read
}

// Holds the pointers themselves, so the test can check that the mark names a record in the table.
// They are valid only while that test's table exists.
std::vector<const uint8_t*> g_marked;
void FakeMark(const uint8_t* record) { g_marked.push_back(record); }

// Two Downs and b mark entry 2, then Up and B mark entry 1, so both letter cases work. Row 24
// names the latest mark, with the rest of the line blank.
TEST_F(ListTest, BMarksTheHighlightedPatchAndNamesItUnderTheList) {
  std::vector<uint8_t> table = MakeTable(3);
  ListActions actions = kActions;
  actions.markCompare = FakeMark;
  g_marked.clear();
  pc::FeedKeys(Keys({kDown, kDown, {'b'}, kUp, {'B'}, kEscape}));
  EXPECT_EQ(BrowseList(table.data(), 3, actions), nullptr);
  EXPECT_EQ(g_marked, (std::vector<const uint8_t*>{table.data() + 2 * kListRecordSize,
                                                    table.data() + kListRecordSize}));
  EXPECT_EQ(Text(24, 1, 79), "B: Patch 1" + std::string(69, ' '));
  EXPECT_TRUE(HasColours(24, 1, 10, 14, 0));
}

// With no actions set, a and b are consumed without a call, and Down still moves, so Enter returns
// entry 1.
TEST_F(ListTest, MissingActionsAreSkipped) {
  std::vector<uint8_t> table = MakeTable(2);
  pc::FeedKeys(Keys({kDown, {'a'}, {'b'}, kEnter}));
  EXPECT_EQ(BrowseList(table.data(), 2, ListActions{}), table.data() + kListRecordSize);
}


// A list longer than the table: entries made up on demand into a window of
// kListCapacity slots around the entry asked for, as the program reads them
// from the file.
constexpr int kLongList = 5000;
std::vector<uint8_t> g_window(static_cast<size_t>(kListCapacity) * kListRecordSize);
int g_reaches = 0;

// Builds entry i in a slot that may hold an earlier entry, hence the clearing first. The index is
// split into two 7-bit tone bytes, because one byte cannot tell 5000 entries apart: 4999 becomes 7
// and 39, as 39 * 128 + 7 = 4999.
void MakeEntry(int i, uint8_t* record) {
  memset(record, 0, kListRecordSize);
  record[0] = static_cast<uint8_t>(i & 0x7F);
  record[1] = static_cast<uint8_t>(i >> 7 & 0x7F);
  const std::string description = "Patch " + std::to_string(i);
  memcpy(record + 18, description.c_str(), description.size() + 1);
  memcpy(record + 79, "Strings", 8);
}

// Overwrites the one shared window buffer, so a record pointer taken before a reach may show a
// different entry after it. The table pointer itself does not change.
bool ReachMadeUp(ListWindow* w, int entry) {
  ++g_reaches;
  // Centres the window on the entry, then clamps it to the list. Entry 600 gives base 344; entry
  // 4999 would give 4743 but is held to 5000 - 512 = 4488, which puts it in the last slot, 511.
  // The outer max keeps the base at 0 for lists shorter than the table.
  int base = std::max(0, std::min(entry - kListCapacity / 2, w->count - kListCapacity));
  w->base = base;
  w->filled = std::min(kListCapacity, w->count - base);
  for (int i = 0; i < w->filled; ++i)
    MakeEntry(base + i, &g_window[static_cast<size_t>(i) * kListRecordSize]);
  return true;
}

// The count must be set before the first ReachMadeUp, which computes the base and fill from it.
// The counter is zeroed afterwards so that it shows only the reaches the browser asks for.
ListWindow LongList() {
  ListWindow w;
  w.table = g_window.data();
  w.count = kLongList;
  w.reach = ReachMadeUp;
  ReachMadeUp(&w, 0);
  g_reaches = 0;
  return w;
}

std::vector<int> g_sentEntries;
// Puts the two 7-bit halves written by MakeEntry back together into the entry's index.
void SendEntry(const uint8_t* tone) { g_sentEntries.push_back(tone[0] | tone[1] << 7); }

// 250 PgDn are more than enough to reach the last page, whose first entry is 4980. Nineteen Downs
// then reach 4999 and the twentieth stays there. The PgUps return to the first page with the
// cursor still on row 19, so Enter chooses entry 19.
TEST_F(ListTest, AWindowedListReachesItsLastEntryAndComesBack) {
  ListWindow w = LongList();
  g_sentEntries.clear();
  DrawListWindow("5000 Patches on File", ListNumberWidth(w.count));
  // To the last page, down to the last entry, one more Down; then back.
  pc::FeedKeys(Keys({Times(250, kPgDn), Times(20, kDown), Times(250, kPgUp), kEnter}));
  ListActions actions{SendEntry, nullptr};
  const uint8_t* chosen = BrowseList(w, actions);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen[0] | chosen[1] << 7, 19);  // the cursor row kept: the last
  // Without a reach the browser would never have left the first 512 entries.
  EXPECT_GT(g_reaches, 0);
  // Every page and line move sent the entry under the cursor, the last one
  // of the list included.
  ASSERT_FALSE(g_sentEntries.empty());
  EXPECT_NE(std::find(g_sentEntries.begin(), g_sentEntries.end(), kLongList - 1), g_sentEntries.end());
  int most = *std::max_element(g_sentEntries.begin(), g_sentEntries.end());
  // Together with the search above, this shows that the last entry was sent and nothing beyond it.
  EXPECT_EQ(most, kLongList - 1);
  EXPECT_EQ(Text(2, 2, 4), "   1");
  EXPECT_EQ(Text(2, 19, 8), "Patch 0 ");
}

// Here the nineteen Downs stop exactly on entry 4999, which is drawn as number 5000 on the last
// list row, screen row 21.
TEST_F(ListTest, TheLastPageOfAWindowedListShowsItsNumbersWhole) {
  ListWindow w = LongList();
  DrawListWindow("5000 Patches on File", ListNumberWidth(w.count));
  pc::FeedKeys(Keys({Times(250, kPgDn), Times(19, kDown), kEscape}));
  EXPECT_EQ(BrowseList(w, ListActions{}), nullptr);
  // Four digits: the split moves one column right, the description gives it.
  EXPECT_EQ(pc::ScreenRowBytes(21), Repeat(186, 1) + "5000" + " Strings   " + Repeat(179, 1) +
                                        " Patch 4999" + std::string(51, ' ') + Repeat(186, 1));
  EXPECT_EQ(pc::ScreenCell(21, 7).background, 7);  // highlighted
  // Index 16 is column 17: the split marks in the top and bottom frame must move right with the
  // split in the rows.
  EXPECT_EQ(static_cast<uint8_t>(pc::ScreenRowBytes(22)[16]), 207);
  EXPECT_EQ(static_cast<uint8_t>(pc::ScreenRowBytes(1)[16]), 209);
  EXPECT_EQ(ListNumberWidth(512), 3);
  EXPECT_EQ(ListNumberWidth(999), 3);
  EXPECT_EQ(ListNumberWidth(1000), 4);
  EXPECT_EQ(ListNumberWidth(100000), 6);
}

// The search: the made-up narrowing keeps the entries of a table of 30
// whose description holds the text, and then types the next keys of the
// test, so that each arrives after the list was narrowed for the one before.
std::vector<uint8_t> g_whole = MakeTable(30);
// Backs the narrowed window's table and so must outlive BrowseList, whose result points into it.
// The next narrowing invalidates such pointers.
std::vector<uint8_t> g_narrowed;
std::vector<std::string> g_narrowings;
std::vector<std::string> g_searchRows;  // row 25 as each narrowing found it
std::vector<std::vector<uint8_t>> g_typedNext;

// Stands in for the list's owner. It ignores the interruptible flag and always finishes, so the
// recorded texts do not depend on keys that are waiting.
bool NarrowMadeUp(ListWindow* w, const char* text, bool, char* title, int titleSize) {
  g_narrowings.push_back(text);
  g_searchRows.push_back(pc::ScreenRowBytes(25));
  g_narrowed.clear();
  for (int i = 0; i < 30; ++i) {
    const uint8_t* record = &g_whole[static_cast<size_t>(i) * kListRecordSize];
    // An empty text is found in any string, so clearing the search keeps all 30 entries without a
    // separate case.
    if (strstr(reinterpret_cast<const char*>(record + 18), text) != nullptr)
      g_narrowed.insert(g_narrowed.end(), record, record + kListRecordSize);
  }
  // Set after the copying, since growing the vector may move its storage. With no match the count
  // becomes 0 and the window is empty.
  w->table = g_narrowed.data();
  w->count = w->filled = static_cast<int>(g_narrowed.size() / kListRecordSize);
  w->base = 0;
  snprintf(title, static_cast<size_t>(titleSize), "%d of 30 Patches match '%s'", w->count, text);
  // Feeding the next group only now keeps it from being taken as typed ahead, which would merge
  // several narrowings into one.
  if (!g_typedNext.empty()) {
    pc::FeedKeys(g_typedNext.front());
    g_typedNext.erase(g_typedNext.begin());
  }
  return true;
}

// Wraps a table that is the whole list: base stays 0 and reach stays null. The window only points
// at the vector, which must outlive it.
ListWindow WholeOf(const std::vector<uint8_t>& table) {
  ListWindow w;
  w.table = table.data();
  w.count = w.filled = static_cast<int>(table.size() / kListRecordSize);
  return w;
}

// typedNext holds one key group for each expected narrowing, in the same order. A null title skips
// the title check.
struct SearchCase {
  const char* name;
  std::vector<uint8_t> typed;                 // at once
  std::vector<std::vector<uint8_t>> typedNext;  // one group after each narrowing
  std::vector<std::string> narrowings;
  const char* chosen;  // nullptr: Escape
  const char* title;
};

class SearchTest : public ListTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchTest, TheListNarrowsToWhatIsTyped) {
  const SearchCase& c = GetParam();
  ListWindow w = WholeOf(g_whole);
  ListSearch search{NarrowMadeUp};
  g_narrowings.clear();
  // A copy, because NarrowMadeUp removes each group as it feeds it.
  g_typedNext = c.typedNext;
  pc::FeedKeys(c.typed);
  g_searchRows.clear();
  const uint8_t* chosen = BrowseList(w, ListActions{}, &search);
  EXPECT_EQ(g_narrowings, c.narrowings);
  // The search line covers the whole instruction line it stands in for.
  for (const std::string& row : g_searchRows) {
    // Some narrowings may find the row without the search line, so only rows showing it are
    // checked. "B." ends the normal instruction line and would remain if the search line were too
    // short.
    if (row.find("Search: ") != std::string::npos) {
      EXPECT_EQ(row.find("B."), std::string::npos) << row;
    }
  }
  if (c.chosen == nullptr) {
    EXPECT_EQ(chosen, nullptr);
  } else {
    ASSERT_NE(chosen, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(chosen + 18), c.chosen);
  }
  if (c.title) {
    EXPECT_NE(pc::ScreenRowBytes(1).find(c.title), std::string::npos) << c.title;
  }
  // No test here draws the window first, so the browser itself must put the instruction line back
  // when the search ends.
  EXPECT_EQ(Text(25, 3, 13), "Position with");  // the search line gone
  EXPECT_FALSE(pc::KeyWaiting());
}

// In the first case the last "2" leaves Patch 2, 12 and 20 to 29, so one Down from the top reaches
// Patch 12. In the search, the first Enter only closes the search line and a second one chooses,
// which is why the typed-ahead case feeds another 13 after its narrowing.
INSTANTIATE_TEST_SUITE_P(
    BrowseList, SearchTest,
    ::testing::Values(
        // "2" narrows to Patch 2, 12 and 20-29; Backspace gives all; "1" to 1
        // and 10-19 and 21; Escape gives all; "2" again, Enter keeps it, Down, Enter.
        SearchCase{"EachCharacterNarrowsEscapeBringsAllBack", {'/', '2'},
                   {{8}, {'1'}, {27}, {'/', '2'}, Keys({kEnter, kDown, kEnter})},
                   {"2", "", "1", "", "2"}, "Patch 12", " 12 of 30 Patches match '2' "},
        // Keys typed ahead narrow once, when they are all in.
        SearchCase{"TypedAheadNarrowsOnce", {'/', '2', '0', 13}, {{13}}, {"20"}, "Patch 20",
                   " 1 of 30 Patches match '20' "},
        // Nothing holds "x": Enter keeps the search line open; Escape, Escape.
        SearchCase{"NothingToKeepStaysInTheSearch", {'/', 'x'}, {{13, 27}, {27}}, {"x", ""}, nullptr,
                   nullptr}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace screen
