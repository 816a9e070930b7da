// The real file interface's answers about an open file: the layer finds a
// pair already open under another name by the device and inode numbers
// these give, and sizes every write by the length, so they must be the
// kernel's own even though the times are never asked for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "isam/file_io.h"
#include "isam/test_util.h"

namespace {

using isam_test::TempDir;

class PosixFstat : public TempDir {};

TEST_F(PosixFstat, AgreesWithTheKernelOnEverythingTheLayerReads) {
  std::string path = dir_ + "/f";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::link(path.c_str(), (dir_ + "/g").c_str()), 0);  // a second name: nlink 2
  std::vector<char> bytes(5000, 'x');
  for (off_t len : {off_t(0), off_t(5000), off_t(123)}) {
    SCOPED_TRACE(len);
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    if (len) {
      ASSERT_EQ(::pwrite(fd, bytes.data(), size_t(len), 0), len);
    }
    struct stat want {}, got {};
    ASSERT_EQ(::fstat(fd, &want), 0);
    ASSERT_EQ(isam_detail::PosixIo().Fstat(fd, &got), 0);
    EXPECT_EQ(got.st_dev, want.st_dev);
    EXPECT_EQ(got.st_ino, want.st_ino);
    EXPECT_EQ(got.st_mode, want.st_mode);
    EXPECT_EQ(got.st_nlink, want.st_nlink);
    EXPECT_EQ(got.st_uid, want.st_uid);
    EXPECT_EQ(got.st_gid, want.st_gid);
    EXPECT_EQ(got.st_size, want.st_size);
    EXPECT_EQ(got.st_blocks, want.st_blocks);
  }
  ::close(fd);
  errno = 0;
  struct stat none {};
  EXPECT_EQ(isam_detail::PosixIo().Fstat(fd, &none), -1);  // closed: refused as fstat refuses it
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
