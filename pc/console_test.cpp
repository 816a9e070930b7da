#include "pc/console.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(Console, WritesWrapAndStopAtTheLastCell) {
  pc::ResetConsoleForTest();
  pc::SetTextMode();
  pc::SetTextPosition(1, 79);
  pc::SetTextColour(14);
  pc::SetBackgroundColour(4);
  pc::WriteText("abc");
  EXPECT_EQ(pc::ScreenCell(1, 79).character, 'a');
  EXPECT_EQ(pc::ScreenCell(1, 80).character, 'b');
  EXPECT_EQ(pc::ScreenCell(2, 1).character, 'c');
  EXPECT_EQ(pc::ScreenCell(2, 1).colour, 14);
  EXPECT_EQ(pc::ScreenCell(2, 1).background, 4);

  pc::SetTextPosition(25, 79);
  pc::WriteText("xyz");  // x at 79, y at 80, z nowhere: the screen never scrolls
  EXPECT_EQ(pc::ScreenCell(25, 80).character, 'y');
  EXPECT_EQ(pc::ScreenCell(1, 1).character, ' ');
}

TEST(Console, KeysFedFromAnotherThreadAreRead) {
  pc::ResetConsoleForTest();
  EXPECT_FALSE(pc::KeyWaiting());
  pc::FeedKeys(std::vector<uint8_t>{0, 0x48, 'q'});
  EXPECT_TRUE(pc::KeyWaiting());
  EXPECT_EQ(pc::ReadKey(), 0);
  EXPECT_EQ(pc::ReadKey(), 0x48);
  EXPECT_EQ(pc::ReadKey(), 'q');
  EXPECT_FALSE(pc::KeyWaiting());
}

// The second code of a two-code key is known as a scan code to whoever
// reads it, also when another reader took the prefix (a screen that closes
// on the prefix leaves the scan code to the commands).
TEST(Console, TheCodeAfterAPrefixIsAScanCode) {
  pc::ResetConsoleForTest();
  pc::FeedKeys(std::vector<uint8_t>{0, 0x1B, 0x1B, 224, 0x48, 'q', 0, 0, 0x10});
  const std::pair<int, bool> expected[] = {{0, false},    {0x1B, true}, {0x1B, false},
                                           {224, false},  {0x48, true}, {'q', false},
                                           {0, false},    {0, true},    {0x10, false}};
  for (const auto& [code, scan] : expected) {
    EXPECT_EQ(pc::ReadKey(), code);
    EXPECT_EQ(pc::LastKeyWasScanCode(), scan) << code;
  }
  // A paste is text: nothing in it is a prefix or a scan code.
  pc::SetPasteUse(pc::PasteUse::kTypeFirstLine);
  pc::FeedPaste("\xe0x");
  EXPECT_EQ(pc::ReadKey(), 'x');
  EXPECT_FALSE(pc::LastKeyWasScanCode());
  pc::SetPasteUse(pc::PasteUse::kIgnore);
}

TEST(Console, PastesAreDroppedUnlessAFieldTakesThem) {
  pc::ResetConsoleForTest();
  pc::FeedKeys("a");
  pc::FeedPaste("e\rq");  // erase and quit, as commands
  pc::FeedKeys("b");
  EXPECT_EQ(pc::ReadKey(), 'a');
  EXPECT_EQ(pc::ReadKey(), 'b');
  EXPECT_FALSE(pc::KeyWaiting());

  // The use in force when a key is looked for decides, not the one when it
  // arrived: a field opened after the paste came still gets it.
  pc::FeedPaste("xy\rz");
  pc::FeedKeys("c");
  pc::PasteUse before = pc::SetPasteUse(pc::PasteUse::kTypeFirstLine);
  EXPECT_EQ(before, pc::PasteUse::kIgnore);
  EXPECT_EQ(pc::ReadKey(), 'x');
  EXPECT_EQ(pc::ReadKey(), 'y');
  EXPECT_EQ(pc::ReadKey(), '\r');
  EXPECT_EQ(pc::ReadKey(), 'c');
  EXPECT_EQ(pc::SetPasteUse(before), pc::PasteUse::kTypeFirstLine);
}

TEST(Console, AKeyFedWhileTheReaderWaitsIsRead) {
  pc::ResetConsoleForTest();
  std::thread feeder([] { pc::FeedKeys("z"); });
  EXPECT_EQ(pc::ReadKey(), 'z');
  feeder.join();
  EXPECT_FALSE(pc::KeyWaiting());
}

}  // namespace
