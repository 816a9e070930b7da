/*
 * Draws the title box and the command help page on the console's test screen and compares them
 * with expected cells. Each test resets the console, queues its keys before calling the screen
 * function, since both functions wait for a key before they return, and then reads back the
 * characters, the colours and what is left in the key queue. Box characters are written as their
 * CP437 codes, 201, 205, 187, 186, 200 and 188.
 */
#include "screen/title.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/console.h"
#include "screen/screen_test_util.h"

namespace screen {

namespace {

using screen_test::HasColours;
using screen_test::Repeat;
using screen_test::ScreenModel;
using screen_test::Text;

TEST(Title, BoxOnGreyAndNothingElse) {
  pc::ResetConsoleForTest();
  pc::FeedKeys("x");  // ends the pause at once
  ShowTitle();

  EXPECT_TRUE(pc::Screen().text_mode);
  EXPECT_FALSE(pc::Screen().cursor_visible);
  EXPECT_FALSE(pc::KeyWaiting());  // the key was consumed

  // The credit is read from the screen and put into the model below, so its wording can change
  // without touching this test. Its colours are still compared, and the last check makes sure that
  // it isn't blank.
  const std::string credit = Text(13, 22, 36);
  ScreenModel m;
  // The box is 1 + 36 + 1 = 38 cells wide, columns 21 to 58, and covers rows 9 to 14.
  m.Paint(9, 21, Repeat(201, 1) + Repeat(205, 36) + Repeat(187, 1), 2, 7);
  const struct {
    std::string text;
    int colour;
  } lines[] = {
      {"              Polykeep              ", 15},
      {"     Roland Juno-106 Synthesiser    ", 0},
      {"        Patch Librarian V1.1        ", 0},
      {credit, 1},
  };
  for (int i = 0; i < 4; ++i) {
    // The side bars are painted apart from the text because they keep the frame's colour 2, while
    // each line has its own.
    m.Paint(10 + i, 21, Repeat(186, 1), 2, 7);
    m.Paint(10 + i, 22, lines[i].text, lines[i].colour, 7);
    m.Paint(10 + i, 58, Repeat(186, 1), 2, 7);
  }
  m.Paint(14, 21, Repeat(200, 1) + Repeat(205, 36) + Repeat(188, 1), 2, 7);
  EXPECT_TRUE(m.Matches());
  // The credit line is text, not blanks.
  EXPECT_NE(credit.find_first_not_of(' '), std::string::npos);
}

TEST(Help, CommandHelpScreen) {
  pc::ResetConsoleForTest();
  pc::SetTextMode();
  pc::FeedKeys(std::vector<uint8_t>{0, 0x3B});  // F1: two codes
  ShowHelp();
  // The screen returns on the first code; the second is left for the caller.
  ASSERT_TRUE(pc::KeyWaiting());
  // 0x3B is the second of F1's two codes, so the help screen took only the 0.
  EXPECT_EQ(pc::ReadKey(), 0x3B);

  EXPECT_EQ(pc::ScreenRowBytes(1),
            Repeat(201, 1) + Repeat(205, 32) + " Command Help " + Repeat(205, 32) + Repeat(187, 1));

  // One entry for each of rows 2 to 23. A shorter list would leave null pointers at the end, which
  // std::string can't be built from.
  const char* texts[22] = {
      " Channel         - Changes the channel the Sys-Ex messages are sent to.",
      " Thru            - Toggles the MIDI thru operation of the MPU-401 on/off.",
      " Note            - Sets the new note to play when Auditioning a sound.",
      " Audition        - Plays a given Note on the MIDI Channel until pressed again.",
      " Instrument      - Allows editing an existing instrument field or",
      "                   defining a new instrument to Find.",
      " Description     - Allows editing an existing patch description.",
      " Erase Patch     - Removes the current patch from the current file.",
      " Save Patch      - Saves a new patch or resaves an edited one, if the",
      "                   instrument field is defined.",
      " Bulk Save       - Saves all patches received from Juno if they do not",
      "                   already exist on file.",
      " List Patches    - Lists the descriptions of all patches in the current file.",
      "                   The list is scrollable, sending each patch to the",
      "                   Juno for auditioning.",
      " Find Instrument - Lists all patches with the current instrument field.",
      " Record Sequence - Records any MIDI notes received in the MIDI In port",
      "                   to a sequence file. Stops when a PC key is pressed.",
      " Play Sequence   - Plays back the previously recorded sequence.",
      " Jumble (J)      - Generates a random patch and downloads it to the Juno",
      " Quit/Escape     - Quits the program.",
      " More keys       - U Undo, Y Redo, M Edit tone, X A/B, K Nearest; / in lists.",
  };
  std::string expectedBlock, block;
  for (const char* text : texts) {
    std::string line(text);
    // This must stop the test: 78 - line.size() is unsigned, so a longer line would wrap to a huge
    // padding length below.
    ASSERT_LE(line.size(), 78u);
    expectedBlock += Repeat(186, 1) + line + std::string(78 - line.size(), ' ') + Repeat(186, 1);
  }
  for (int row = 2; row <= 23; ++row) block += pc::ScreenRowBytes(row);
  // 22 rows of 80 cells make 1760.
  EXPECT_EQ(block.size(), 1760u);
  EXPECT_EQ(block, expectedBlock);
  EXPECT_EQ(std::string(texts[3]).size(), 78u);  // the one row that fills all 78

  EXPECT_EQ(pc::ScreenRowBytes(24), Repeat(200, 1) + Repeat(205, 78) + Repeat(188, 1));
  for (int row = 1; row <= 24; ++row) EXPECT_TRUE(HasColours(row, 1, 80, 15, 3)) << row;

  // 26 blanks, 33 characters of text and 20 blanks fill columns 1 to 79.
  EXPECT_EQ(Text(25, 1, 79),
            std::string(26, ' ') + "Press a Key to return to display." + std::string(20, ' '));
  EXPECT_TRUE(HasColours(25, 1, 79, 3, 1));
  // Column 80 of row 25 keeps the cleared screen's blank.
  EXPECT_EQ(pc::ScreenCell(25, 80).character, ' ');
  EXPECT_EQ(pc::ScreenCell(25, 80).background, 0);
}

}  // namespace

}  // namespace screen
