/*
 * Drives the message line, the text fields, the field editor and the timed pauses through the
 * console's test functions, and judges them by the cells, colours, cursor and keys they leave
 * behind. Each test starts from ResetConsoleForTest, directly or through the fixture, because the
 * screen and the key queue are shared by the whole program. Keys are queued before the call under
 * test, so that EditField and WaitTicks find their input waiting. The editor is covered by a table
 * of key sequences and by separate tests for pastes, hidden text, raw buffer bytes and bad
 * arguments.
 */
#include "screen/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pc/clock.h"
#include "pc/console.h"
#include "screen/panel.h"
#include "screen/screen_test_util.h"

namespace screen {

namespace {

using screen_test::HasColours;
using screen_test::Text;

// Gives each message test a text screen cleared to background 5. The message code writes
// backgrounds 0, 4 and 6, so a cell that still shows 5 was not touched.
class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::ResetConsoleForTest();
    pc::SetTextMode();
    // Something under the message line, so that a missed cell shows.
    pc::SetBackgroundColour(5);
    pc::ClearScreen();
  }
};

// The expected columns follow (80 - length) / 2, rounded down: "Saved Patch" has 11 characters, so
// 69 / 2 gives 34. The empty text would start at 40 and leaves the row blank, and 78 characters
// start at column 1.
TEST_F(MessageTest, MessagesAreCentred) {
  const struct {
    std::string text;
    int column;
  } cases[] = {
      {"Saved Patch", 34},
      {"Can't Save: No valid Patch or Instrument must first be set", 11},
      {"Randomised Patch", 32},
      {"", 40},
      {std::string(78, 'm'), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ShowMessage("%s", c.text.c_str());
    const int length = static_cast<int>(c.text.size());
    std::string expected(79, ' ');
    expected.replace(c.column - 1, length, c.text);
    EXPECT_EQ(Text(23, 1, 79), expected);
    // Blanking sets a background but no text colour, so the background 0 is what counts here. For
    // the 78-character text this range runs from 1 to 0 and holds no cell.
    EXPECT_TRUE(HasColours(23, 1, c.column - 1, -1, 0));
    if (length > 0) {
      EXPECT_TRUE(HasColours(23, c.column, c.column + length - 1, 14, 4));
    }
    EXPECT_TRUE(HasColours(23, c.column + length, 79, -1, 0));
    EXPECT_EQ(pc::ScreenCell(23, 80).background, 5);  // column 80 is never written
  }
}

// The short text covers columns 34 to 44, well inside the long one. The blanks on both sides can
// therefore only come from ShowMessage clearing the row before it draws.
TEST_F(MessageTest, ShortMessageAfterLongOneLeavesNoTrace) {
  ShowMessage("Can't Save: No valid Patch or Instrument must first be set");
  ShowMessage("Saved Patch");
  EXPECT_EQ(Text(23, 1, 79), std::string(33, ' ') + "Saved Patch" + std::string(35, ' '));
  EXPECT_TRUE(HasColours(23, 1, 33, -1, 0));
  EXPECT_TRUE(HasColours(23, 45, 79, -1, 0));
}

// A second line stands with its message: the next message or a clearing
// takes it away, but not from a screen drawn over it since.
TEST_F(MessageTest, ASecondLineGoesWithItsMessage) {
  // Ten characters are centred at (80 - 10) / 2 = 35, so the detail covers columns 35 to 44 of row
  // 20.
  ShowMessage("First");
  ShowMessageDetail("The %s", "detail");
  EXPECT_EQ(Text(20, 35, 10), "The detail");
  EXPECT_TRUE(HasColours(20, 35, 44, 14, 4));
  ShowMessage("Next");
  EXPECT_EQ(pc::ScreenRowBytes(20), std::string(80, ' '));
  EXPECT_TRUE(HasColours(20, 1, 79, -1, 0));

  ShowMessageDetail("Again");
  ClearMessageLine();
  EXPECT_EQ(pc::ScreenRowBytes(20), std::string(80, ' '));

  // "Covered" stands in columns 36 to 42 and the new text takes only columns 1 to 20, so part of
  // the detail is still visible. The row no longer equals the remembered one as a whole, and that
  // is enough for ClearMessageLine to leave it alone.
  ShowMessageDetail("Covered");
  pc::SetTextPosition(20, 1);
  pc::WriteText("another screen's row");
  ClearMessageLine();
  EXPECT_EQ(Text(20, 1, 20), "another screen's row");
}

TEST_F(MessageTest, FormatsArgumentsAndCutsAt79) {
  ShowMessage("No Patches of %s", "Piano");
  EXPECT_EQ(Text(23, 30, 19), "No Patches of Piano");

  // The formatted text would be 101 characters. It is cut to 79, for which the centring gives (80
  // - 79) / 2 = 0, raised to column 1. Row 24 is checked as well, so that text running on past the
  // row's end would show.
  ShowMessage("%s%d", std::string(100, 'x').c_str(), 7);
  EXPECT_EQ(Text(23, 1, 79), std::string(79, 'x'));
  EXPECT_TRUE(HasColours(23, 1, 79, 14, 4));
  EXPECT_EQ(pc::ScreenCell(23, 80).background, 5);
  EXPECT_EQ(Text(24, 1, 80), std::string(80, ' '));

  ClearMessageLine();
  EXPECT_EQ(Text(23, 1, 79), std::string(79, ' '));
  EXPECT_TRUE(HasColours(23, 1, 79, -1, 0));
  EXPECT_EQ(pc::ScreenCell(23, 80).background, 5);
}

TEST_F(MessageTest, TextFieldsArePadded) {
  // The description is passed first although it is drawn below the instrument. Widths 10 and 60
  // from column 18 end at columns 27 and 77; the cell after each must keep the fixture's
  // background.
  ShowTextFields("Warm brass", 60, "Brass", 10);
  EXPECT_EQ(Text(21, 18, 10), "Brass     ");
  EXPECT_TRUE(HasColours(21, 18, 27, 14, 6));
  EXPECT_EQ(pc::ScreenCell(21, 28).background, 5);
  EXPECT_EQ(Text(22, 18, 60), "Warm brass" + std::string(50, ' '));
  EXPECT_TRUE(HasColours(22, 18, 77, 14, 6));
  EXPECT_EQ(pc::ScreenCell(22, 78).background, 5);
}

// The restore must reach the console backend as well as change the screen's own state. The cast
// gives null for any other kind of backend, which the ASSERT turns into a plain failure before the
// pointer is used.
TEST_F(MessageTest, RestoreVideoModeLeavesTextMode) {
  RestoreVideoMode();
  EXPECT_FALSE(pc::Screen().text_mode);
  auto* console = dynamic_cast<pc::HeadlessConsole*>(pc::CurrentConsoleBackend());
  ASSERT_NE(console, nullptr);
  EXPECT_TRUE(console->restored());
}

// ---- The field editor ----

std::vector<uint8_t> Ext(uint8_t scan) { return {0, scan}; }
// Each of these is two bytes, a 0 and a scan code, which EditField takes with two ReadKey calls.
// The prefix 224 is covered by cases of its own in the table.
const std::vector<uint8_t> kHome = Ext(0x47), kLeft = Ext(0x4B), kRight = Ext(0x4D),
                           kEnd = Ext(0x4F), kIns = Ext(0x52), kDel = Ext(0x53);
constexpr uint8_t kBack = 8, kEnter = 13, kEsc = 27;

std::vector<uint8_t> Keys(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// The conversion to uint8_t keeps codes above 127 as key values from 128 to 255, even where char
// is signed. A "\r" in the text becomes 13, the same key as Enter.
std::vector<uint8_t> Typed(const std::string& s) { return {s.begin(), s.end()}; }

// A description of the full 60 characters.
const std::string kSixty = "Sixty characters: " + std::string(42, '=');

// One run of the editor. The size counts the terminator, so a size of 11 means ten cells on the
// screen. Escape cases give -1 as index, since cancelling redraws the field without placing the
// cursor again.
struct EditCase {
  const char* name;
  int field;
  std::string initial;
  int size;
  std::vector<uint8_t> keys;
  int result;
  std::string text;    // the buffer afterwards
  int index;           // cursor index afterwards, -1 when not checked
  std::string cells;   // the size - 1 cells of the field afterwards
};

// The text must not be longer than width: the subtraction is unsigned, and a negative result would
// wrap to a huge count.
std::string Pad(const std::string& s, int width) { return s + std::string(width - s.size(), ' '); }

class EditorTest : public ::testing::TestWithParam<EditCase> {};

// Runs one table entry, then compares the buffer, the cursor, the cells and their colours. The key
// list must end with the key that ends the edit, because the queue has to be empty afterwards.
TEST_P(EditorTest, KeysGiveTextCursorAndScreen) {
  const EditCase& c = GetParam();
  pc::ResetConsoleForTest();
  pc::SetTextMode();
  const FieldEntry& entry = FieldTable[c.field];
  // The caller has the old value on the screen already.
  pc::SetTextColour(entry.valueColour);
  pc::SetBackgroundColour(entry.valueBackground);
  pc::SetTextPosition(entry.row, entry.valueColumn);
  pc::WriteText(Pad(c.initial, c.size - 1));
  // The colours are changed away from the field's own, so the colour check below passes only if
  // EditField sets them itself before it draws.
  pc::SetTextColour(7);
  pc::SetBackgroundColour(0);

  // The zeroed buffer is larger than any size in the table, and it supplies the terminator that
  // memcpy does not copy.
  char buffer[81] = {};
  memcpy(buffer, c.initial.data(), c.initial.size());
  pc::FeedKeys(c.keys);
  EXPECT_EQ(EditField(c.field, buffer, c.size), c.result);

  EXPECT_EQ(std::string(buffer), c.text);
  EXPECT_EQ(buffer[c.size - 1], '\0');
  if (c.index >= 0) {
    EXPECT_EQ(pc::TextRow(), entry.row);
    EXPECT_EQ(pc::TextColumn(), entry.valueColumn + c.index);
  }
  EXPECT_EQ(Text(entry.row, entry.valueColumn, c.size - 1), c.cells);
  // The field has size - 1 cells, so its last column is valueColumn + size - 2: for the
  // instrument, 18 + 11 - 2 = 27.
  EXPECT_TRUE(HasColours(entry.row, entry.valueColumn, entry.valueColumn + c.size - 2,
                         entry.valueColour, entry.valueBackground));
  EXPECT_FALSE(pc::Screen().cursor_visible);
  EXPECT_FALSE(pc::KeyWaiting());
}

// Size 3 leaves room for two characters. Typing "123" over " 5" stores 1 and 2, and the 3 is
// refused because the index has reached the capacity. In insert mode a full field accepts the 7 at
// its start, moves the blank right and loses the 5, giving "7 ". The lambda names each test after
// its case, so the names must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    EditField, EditorTest,
    ::testing::Values(
        EditCase{"ChannelOverwriteTwoDigitsThirdRefused", 0, " 5", 3, Keys({Typed("123"), {kEnter}}),
                 1, "12", 2, "12"},
        EditCase{"ChannelInsertDropsTheLastDigit", 0, " 5", 3, Keys({kIns, Typed("7"), {kEnter}}), 1,
                 "7 ", 1, "7 "},
        EditCase{"FullDescriptionRefusesTypingAtItsEnd", 5, kSixty, 61,
                 Keys({kEnd, Typed("xy"), {kEnter}}), 1, kSixty, 60, kSixty},
        EditCase{"FullDescriptionInsertAtStartDropsLast", 5, kSixty, 61,
                 Keys({kIns, Typed("y"), {kEnter}}), 1, "y" + kSixty.substr(0, 59), 1,
                 "y" + kSixty.substr(0, 59)},
        EditCase{"InsertInTheMiddle", 4, "abc", 11, Keys({kRight, kIns, Typed("x"), {kEnter}}), 1,
                 "axbc", 2, Pad("axbc", 10)},
        EditCase{"InsertThenEndThenBackspace", 4, "abc", 11,
                 Keys({kRight, kIns, Typed("x"), kEnd, {kBack}, {kEnter}}), 1, "axb", 3,
                 Pad("axb", 10)},
        EditCase{"BackspaceAtStartDoesNothing", 4, "abc", 11, Keys({{kBack}, {kEnter}}), 1, "abc", 0,
                 Pad("abc", 10)},
        EditCase{"DeleteAtEndDoesNothing", 4, "abc", 11, Keys({kEnd, kDel, {kEnter}}), 1, "abc", 3,
                 Pad("abc", 10)},
        EditCase{"DeleteUnderTheCursor", 4, "abc", 11, Keys({kRight, kDel, {kEnter}}), 1, "ac", 1,
                 Pad("ac", 10)},
        EditCase{"BackspaceInTheMiddle", 4, "abc", 11, Keys({kRight, kRight, {kBack}, {kEnter}}), 1,
                 "ac", 1, Pad("ac", 10)},
        EditCase{"EscapePutsTheTextBackAndShowsIt", 4, "Piano", 11,
                 Keys({Typed("Or"), {kEsc}}), 0, "Piano", -1, Pad("Piano", 10)},
        EditCase{"EscapeAfterEditingKeysToo", 5, "abc", 61,
                 Keys({kIns, Typed("xyz"), kEnd, {kBack}, kHome, kDel, {kEsc}}), 0, "abc", -1,
                 Pad("abc", 60)},
        EditCase{"EscapeInTheChannel", 0, "16", 3, Keys({Typed("3"), {kEsc}}), 0, "16", -1, "16"},
        EditCase{"CursorStopsAtBothEnds", 4, "ab", 11,
                 Keys({kLeft, kRight, kRight, kRight, Typed("c"), kHome, kLeft, Typed("X"), {kEnter}}),
                 1, "Xbc", 1, Pad("Xbc", 10)},
        EditCase{"OtherExtendedKeysAreIgnored", 4, "abc", 11,
                 Keys({Ext(0x48), {224, 0x51}, Ext(0x3B), {224, 0x50}, Typed("z"), {kEnter}}), 1,
                 "zbc", 1, Pad("zbc", 10)},
        EditCase{"PrefixedCursorKeysWork", 4, "abc", 11,
                 Keys({{224, 0x4F}, {224, 0x4B}, {224, 0x53}, {kEnter}}), 1, "ab", 2, Pad("ab", 10)},
        EditCase{"ControlCodesAreNotTypedHighCodesAre", 4, "abc", 11,
                 Keys({{1, 200, 9, 0x15, 0x7F, 0x1F, 0x80, 0xFF}, {kEnter}}), 1, "\xC8\x80\xFF", 3,
                 Pad("\xC8\x80\xFF", 10)},
        EditCase{"InsertTwiceIsOverwriteAgain", 4, "abc", 11, Keys({kIns, kIns, Typed("x"), {kEnter}}),
                 1, "xbc", 1, Pad("xbc", 10)},
        EditCase{"TypingAtTheEndExtends", 4, "ab", 11, Keys({kEnd, Typed("cd"), {kEnter}}), 1, "abcd",
                 4, Pad("abcd", 10)},
        EditCase{"InsertAtTheEndExtends", 4, "ab", 11, Keys({kEnd, kIns, Typed("c"), {kEnter}}), 1,
                 "abc", 3, Pad("abc", 10)},
        EditCase{"InsertFillsThenDropsAtTheEnd", 4, "abcdefghi", 11,
                 Keys({kIns, Typed("12"), {kEnter}}), 1, "12abcdefgh", 2, "12abcdefgh"},
        EditCase{"EmptyFieldTyped", 4, "", 11, Keys({Typed("Strings"), {kEnter}}), 1, "Strings", 7,
                 Pad("Strings", 10)}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

// A paste is typing up to its first line end, never editing keys or
// commands: the rest of it is gone when the edit returns.
TEST(EditFieldInput, PastesAreTypedUpToTheirFirstLineEnd) {
  struct PasteCase {
    const char* name;
    std::string paste;
    std::vector<uint8_t> typedAfter;  // keys typed after the paste
    int result;
    std::string text;
  };
  // In the case with controls the Tab arrives as a blank, while Escape, backspace and the byte
  // 0xE0 are dropped, leaving "a bc". Its literal is split in two because the c would otherwise be
  // read as another hex digit of \x08.
  const PasteCase cases[] = {
      {"line end ends the field, rest dropped", "Fat bass\rexcellent\r", {}, 1, "Fat bass"},
      {"a line feed ends it too", "Fat bass\nE\n", {}, 1, "Fat bass"},
      {"no line end: typing goes on", "Fat", Typed(" bass\r"), 1, "Fat bass"},
      {"controls are not editing keys", "a\tb\x1b\x08" "c\xe0", {kEnter}, 1, "a bc"},
      {"CP437 letters are typed", "caf\x82\r", {}, 1, "caf\x82"},
      {"Escape typed after a paste cancels it", "abc", {kEsc}, 0, ""},
  };
  for (const PasteCase& c : cases) {
    SCOPED_TRACE(c.name);
    pc::ResetConsoleForTest();
    pc::SetTextMode();
    char buffer[61] = {};
    // The order of feeding matters: the paste, then the keys of the case, then one late Enter.
    // Every case ends its edit before that Enter, which makes it the marker for what remains in
    // the queue.
    pc::FeedPaste(c.paste);
    pc::FeedKeys(c.typedAfter);
    pc::FeedKeys(std::vector<uint8_t>{kEnter});  // typed later; ends an edit the paste did not end
    EXPECT_EQ(EditField(5, buffer, 61), c.result);
    EXPECT_EQ(std::string(buffer), c.text);
    // Only the later key is left: the rest of the paste never reaches the commands.
    EXPECT_EQ(pc::ReadKey(), kEnter);
    EXPECT_FALSE(pc::KeyWaiting());
  }
}

// The panel may show a field blank while the record holds a text (after an
// erase): the edit shows the text first, so nothing hidden is merged into
// what is typed, and Escape shows it as it is kept.
TEST(EditFieldInput, TheFieldShowsTheTextItEditsFromTheStart) {
  struct ShownCase {
    const char* name;
    std::vector<uint8_t> keys;
    int result;
    std::string text;
  };
  const ShownCase cases[] = {
      // Only x and y are typed: the rest on the screen was drawn by the edit.
      {"typing over it", Keys({Typed("xy"), {kEnter}}), 1, "xyCDEFGHIJ"},
      {"Escape at once", {kEsc}, 0, "ABCDEFGHIJ"},
      {"Escape after typing", Keys({Typed("xy"), {kEsc}}), 0, "ABCDEFGHIJ"},
  };
  for (const ShownCase& c : cases) {
    SCOPED_TRACE(c.name);
    pc::ResetConsoleForTest();
    pc::SetTextMode();  // all blank
    const FieldEntry& entry = FieldTable[5];
    char buffer[61] = "ABCDEFGHIJ";
    pc::FeedKeys(c.keys);
    EXPECT_EQ(EditField(5, buffer, 61), c.result);
    EXPECT_EQ(std::string(buffer), c.text);
    EXPECT_EQ(Text(entry.row, entry.valueColumn, 60), Pad(c.text, 60));
    EXPECT_TRUE(HasColours(entry.row, entry.valueColumn, entry.valueColumn + 59, entry.valueColour,
                           entry.valueBackground));
  }
}

// The record's field is stored whole, past its terminator too: Escape
// leaves every byte of it as it was.
TEST(EditFieldInput, EscapeLeavesEveryByteOfTheBuffer) {
  pc::ResetConsoleForTest();
  pc::SetTextMode();
  char buffer[11] = {'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0};
  char kept[11];
  memcpy(kept, buffer, sizeof buffer);
  // End moves to index 2 and the eight characters fill the field to its capacity of 10, so the
  // zeros after the old terminator are overwritten before Escape is pressed.
  pc::FeedKeys(Keys({kEnd, Typed("cdefghij"), {kEsc}}));
  EXPECT_EQ(EditField(4, buffer, sizeof buffer), 0);
  // A string comparison would stop at the terminator after "ab" and miss typed characters left
  // behind it, so all 11 bytes are compared.
  EXPECT_EQ(memcmp(buffer, kept, sizeof buffer), 0);
}

// No keys are queued, so each call has to return before it reads one. The fields run from 0 to 15,
// which makes 16 the first number past the table.
TEST(EditFieldInput, BadArgumentsEditNothing) {
  pc::ResetConsoleForTest();
  char text[8] = "abc";
  EXPECT_EQ(EditField(6, text, 8), 0);   // the command bar has no value
  EXPECT_EQ(EditField(-1, text, 8), 0);
  EXPECT_EQ(EditField(16, text, 8), 0);
  EXPECT_EQ(EditField(4, text, 0), 0);
  EXPECT_EQ(EditField(4, nullptr, 8), 0);
  EXPECT_STREQ(text, "abc");
}

// Six bytes without a terminator hold at most five characters, so the f is replaced by the
// terminator before the edit starts. Escape therefore gives back "abcde", while x and Enter give
// "xbcde".
TEST(EditFieldInput, TextLongerThanItsBufferIsCut) {
  for (uint8_t key : {kEnter, kEsc}) {
    pc::ResetConsoleForTest();
    char text[6] = {'a', 'b', 'c', 'd', 'e', 'f'};  // no terminator
    pc::FeedKeys(std::vector<uint8_t>{'x', key});
    EXPECT_EQ(EditField(4, text, 6), key == kEnter ? 1 : 0);
    EXPECT_STREQ(text, key == kEnter ? "xbcde" : "abcde");
  }
}

// ---- Timed pauses ----

TEST(WaitTicks, KeyThatDoesNotEndThePauseIsReadAtItsEnd) {
  pc::ResetConsoleForTest();
  pc::FeedKeys("k");
  const uint32_t before = pc::BiosTicks();
  // The pause ends when the difference exceeds 18, so 19 ticks must have passed. The waiting key
  // does not shorten it and is returned at the end.
  EXPECT_EQ(WaitTicks(18, false), 'k');
  EXPECT_GE(pc::BiosTicks() - before, 19u);
  EXPECT_FALSE(pc::KeyWaiting());
  // The pause sleeps between ticks rather than polling: a spinning wait
  // would look at the keyboard millions of times.
  auto* console = dynamic_cast<pc::HeadlessConsole*>(pc::CurrentConsoleBackend());
  ASSERT_NE(console, nullptr);
  // The limit allows about twenty presents for each of the 19 ticks, plenty for a wait that sleeps
  // and far too few for one that spins.
  EXPECT_LT(console->presents(), 19 * 20);
}

TEST(WaitTicks, KeyEndsThePauseWhenAllowed) {
  pc::ResetConsoleForTest();
  pc::FeedKeys("q");
  // A pause of about an hour ends on the key.
  EXPECT_EQ(WaitTicks(65536, true), 'q');
  EXPECT_FALSE(pc::KeyWaiting());
}

// With 0 ticks the difference must still exceed 0, so the pause lasts until the count next
// changes. A 0 comes back because no key is waiting.
TEST(WaitTicks, WithoutKeyRunsOneTickMoreAndReturnsZero) {
  pc::ResetConsoleForTest();
  const uint32_t before = pc::BiosTicks();
  EXPECT_EQ(WaitTicks(0, true), 0);
  EXPECT_GE(pc::BiosTicks() - before, 1u);
}

// A function key is two bytes, and WaitTicks reads one. Its result 0 is here the prefix, the same
// value as for no key at all, and the scan code stays in the queue for the next ReadKey.
TEST(WaitTicks, OnlyOneKeyIsTaken) {
  pc::ResetConsoleForTest();
  pc::FeedKeys(std::vector<uint8_t>{0, 0x3B});
  EXPECT_EQ(WaitTicks(5, true), 0);
  ASSERT_TRUE(pc::KeyWaiting());
  EXPECT_EQ(pc::ReadKey(), 0x3B);
}

}  // namespace

}  // namespace screen
