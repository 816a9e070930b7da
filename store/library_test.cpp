#include "store/library.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace store {

namespace {

// Each case enters a folder; the fixture puts the process back where it was.
class LibraryFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char* here = getcwd(nullptr, 0);
    start_ = here;
    free(here);
    char pattern[] = "/tmp/polykeep-library-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // The real path, as getcwd reports it after entering.
    char* real = realpath(pattern, nullptr);
    temp_ = real;
    free(real);
    ASSERT_EQ(mkdir((temp_ + "/lib").c_str(), 0755), 0);
    unsetenv("POLYKEEP_LIBRARY");
  }
  void TearDown() override {
    unsetenv("POLYKEEP_LIBRARY");
    EXPECT_EQ(chdir(start_.c_str()), 0);
    rmdir((temp_ + "/lib").c_str());
    rmdir(temp_.c_str());
  }
  std::string start_, temp_;
};

TEST_F(LibraryFolderTest, OptionThenEnvironmentThenTheCurrentFolder) {
  struct Case {
    const char* option;
    const char* env;  // nullptr: unset
    const char* expected;  // under temp_, "" for temp_ itself
  };
  const Case cases[] = {
      {nullptr, nullptr, ""},
      {"lib", nullptr, "/lib"},
      {nullptr, "lib", "/lib"},
      {nullptr, "", ""},       // set but empty counts as unset
      {".", "lib", ""},        // the option wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option ? c.option : "-") + " / " + (c.env ? c.env : "-"));
    ASSERT_EQ(chdir(temp_.c_str()), 0);
    if (c.env)
      setenv("POLYKEEP_LIBRARY", c.env, 1);
    else
      unsetenv("POLYKEEP_LIBRARY");
    std::string error;
    ASSERT_TRUE(EnterLibraryFolder(c.option, &error)) << error;
    EXPECT_EQ(LibraryFolder(), temp_ + c.expected);
    // What the user typed is still found from where they typed it.
    EXPECT_EQ(CallerPath("bank.syx"), temp_ + "/bank.syx");
    EXPECT_EQ(CallerPath("/abs/bank.syx"), "/abs/bank.syx");
  }
}

TEST_F(LibraryFolderTest, AFolderThatCannotBeEnteredIsOneLineAndStaysPut) {
  ASSERT_EQ(chdir(temp_.c_str()), 0);
  std::string error;
  EXPECT_FALSE(EnterLibraryFolder("missing", &error));
  EXPECT_NE(error.find("missing (--library)"), std::string::npos) << error;
  setenv("POLYKEEP_LIBRARY", "gone", 1);
  EXPECT_FALSE(EnterLibraryFolder(nullptr, &error));
  EXPECT_NE(error.find("gone (POLYKEEP_LIBRARY)"), std::string::npos) << error;
  EXPECT_FALSE(EnterLibraryFolder("", &error));
  char* here = getcwd(nullptr, 0);
  EXPECT_EQ(std::string(here), temp_);
  free(here);
}

}  // namespace

}  // namespace store
