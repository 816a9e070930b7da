#include "app/fatal.h"

#include <gtest/gtest.h>

#include "isam/isam.h"
#include "pc/console.h"

namespace app {

namespace {

void FailWith(int e, const char* operation) {
  pc::ResetConsoleForTest();
  iserrno = e;
  FatalFileError(operation, "DadoZado", -1);
}

TEST(FatalFileErrorDeathTest, IsamNumbersGetTheTwoLineReport) {
  EXPECT_EXIT(FailWith(126, "SavePatch - iswrite"), ::testing::ExitedWithCode(1),
              "^ISAM error 126: Audit trail exists\nIn function SavePatch - iswrite, for file "
              "DadoZado.\n$");
  EXPECT_EXIT(FailWith(105, "SavePatch - iswrite"), ::testing::ExitedWithCode(1),
              "^ISAM error 105: Corrupted isam file\n");
}

TEST(FatalFileErrorDeathTest, OtherNumbersGetTheSystemErrorLine) {
  for (int e : {17, 28, 99, 127}) {
    std::string want = "^System error number " + std::to_string(e) +
                       "\\. In function create_file - isbuild, for file DadoZado\\.\n$";
    EXPECT_EXIT(FailWith(e, "create_file - isbuild"), ::testing::ExitedWithCode(1), want);
  }
}

}  // namespace

}  // namespace app
