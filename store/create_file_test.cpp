// Creating the patch file is atomic: a power cut at any call of the file
// system while it is made leaves either no library or the whole empty one,
// and the next creation succeeds whatever was left (a temporary pair, a lone
// empty data file).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "isam/testing/io_doubles.h"
#include "store/patch_store.h"

namespace store {

namespace {

using isam_detail::FaultyIo;
using isam_detail::IoKind;
using isam_detail::MemFs;

class CreateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store looks for an existing pair in the real folder first: an empty one.
    dir_ = std::filesystem::temp_directory_path() / ("polykeep-create-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    isam_detail::SetIo(nullptr);
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_, old_;
};

// "" when the image holds no library, "whole" when it holds the empty patch
// file with both indexes, else what is wrong.
std::string Library(MemFs& fs) {
  isam_detail::SetIo(&fs);
  int fd = isopen(kPatchFileName, ISINOUT + ISAUTOLOCK);
  std::string what;
  if (fd < 0) {
    what = iserrno == ENOENT ? "" : "isopen gave " + std::to_string(iserrno);
  } else {
    dictinfo info{};
    what = isindexinfo(fd, &info, 0) == 0 && info.nkeys == 2 && info.nrecords == 0 && info.recsize == kPatchRecordSize
               ? "whole"
               : "a pair with " + std::to_string(info.nkeys) + " indexes";
    isclose(fd);
  }
  isam_detail::SetIo(nullptr);
  return what;
}

TEST_F(CreateFile, APowerCutAtAnyCallLeavesNoHalfMadeLibrary) {
  MemFs fs;
  FaultyIo io(fs);
  std::vector<std::unique_ptr<MemFs>> images;
  std::function<void(uint64_t, IoKind)> hook = [&](uint64_t, IoKind) {
    images.push_back(fs.CrashKeepingNothing());
    images.push_back(fs.Clone());
  };
  io.OnCall(&hook);
  isam_detail::SetIo(&io);
  int fd = -1;
  const char* failed = CreatePatchFile(kPatchFileName, &fd);
  io.OnCall(nullptr);
  ASSERT_EQ(failed, nullptr) << iserrno;
  ASSERT_GE(fd, 0);
  ASSERT_EQ(isclose(fd), 0);
  isam_detail::SetIo(nullptr);
  EXPECT_EQ(Library(fs), "whole");
  ASSERT_GT(images.size(), 20u);
  int whole = 0;
  for (auto& im : images) {
    std::string found = Library(*im);
    ASSERT_TRUE(found == "" || found == "whole") << found;
    if (found == "whole") {
      ++whole;
      continue;
    }
    // What is left in the way is cleared by the next creation.
    isam_detail::SetIo(im.get());
    int f = -1;
    if (const char* failed = CreatePatchFile(kPatchFileName, &f)) {
      ADD_FAILURE() << failed << " gave " << iserrno;
    }
    EXPECT_GE(f, 0);
    isclose(f);
    isam_detail::SetIo(nullptr);
    EXPECT_EQ(Library(*im), "whole");
    EXPECT_FALSE(im->Exists("DadoZ~nw.idx") || im->Exists("DadoZ~nw.dat"));
  }
  EXPECT_GT(whole, 0);
}

}  // namespace

}  // namespace store
