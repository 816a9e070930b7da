#include "pc/console.h"

#include <gtest/gtest.h>

#include <thread>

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

TEST(Console, AKeyFedWhileTheReaderWaitsIsRead) {
  pc::ResetConsoleForTest();
  std::thread feeder([] { pc::FeedKeys("z"); });
  EXPECT_EQ(pc::ReadKey(), 'z');
  feeder.join();
  EXPECT_FALSE(pc::KeyWaiting());
}

}  // namespace
