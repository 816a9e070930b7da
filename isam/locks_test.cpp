// File systems without the layer's locks. Where open file description locks
// are refused, the classic record locks of POSIX must keep two writers apart
// just as well, also after this process opened the pair twice and closed one
// of them (a classic lock goes with any descriptor of its file). Where no
// lock works, the pair is read but never changed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "isam/isam.h"
#include "isam/test_util.h"
#include "isam/testing/io_doubles.h"

namespace isam_detail {
void SetLockWaitForTest(int ms);
}

namespace {

using isam_detail::FaultyIo;
using isam_test::Rec;
using isam_test::TempDir;
using Locks = FaultyIo::Locks;

struct LockCase {
  const char* name;
  Locks locks;
};

class WritersApart : public TempDir, public ::testing::WithParamInterface<LockCase> {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    int fd = CreatePatchFile();
    Rec r(1, "Organ");
    ASSERT_EQ(iswrite(fd, r.b), 0);
    ASSERT_EQ(isclose(fd), 0);
    io_.HaveLocks(GetParam().locks);
    isam_detail::SetIo(&io_);
    isam_detail::SetLockWaitForTest(150);
  }
  void TearDown() override {
    for (int fd = 0; fd < 64; ++fd) isclose(fd);
    isam_detail::SetIo(nullptr);
    isam_detail::SetLockWaitForTest(3000);
    TempDir::TearDown();
  }

  // Another process opens the pair with mode and, if it could, holds it
  // until Release. What that open said: 0 or its iserrno.
  int OtherOpens(int mode) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(hold_), 0);
    std::fflush(nullptr);
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      close(hold_[1]);
      int fd = isopen(base_.c_str(), mode);
      int said = fd >= 0 ? 0 : iserrno;
      Rec r(2, "Bass");
      if (fd >= 0 && (mode & ISEXCLLOCK) && iswrite(fd, r.b) != 0) said = -1;
      (void)!write(ready[1], &said, sizeof said);
      char c;
      (void)!read(hold_[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(hold_[0]);
    int said = -1;
    EXPECT_EQ(read(ready[0], &said, sizeof said), ssize_t(sizeof said));
    close(ready[0]);
    return said;
  }
  void Release() {
    close(hold_[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child_, &status, 0), child_);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  FaultyIo io_{isam_detail::PosixIo()};
  int hold_[2] = {-1, -1};
  pid_t child_ = -1;
};

TEST_P(WritersApart, AnExclusiveHolderKeepsTheOtherProcessOut) {
  ASSERT_EQ(OtherOpens(ISINOUT + ISEXCLLOCK), 0);
  EXPECT_EQ(Open(), -1);
  EXPECT_EQ(iserrno, kIsamFileInUse);
  EXPECT_EQ(Open(ISINOUT + ISEXCLLOCK), -1);
  EXPECT_EQ(iserrno, kIsamFileInUse);
  Release();
  // Once it has gone, its change is there and the pair changes here.
  int fd = Open();
  ASSERT_GE(fd, 0) << iserrno;
  Rec r(2, "");
  EXPECT_EQ(isread(fd, r.b, ISEQUAL), 0) << iserrno;
  Rec n(3, "Piano");
  EXPECT_EQ(iswrite(fd, n.b), 0) << iserrno;
}

TEST_P(WritersApart, AnOpenerStillCountsAfterClosingASecondDescriptor) {
  int fd = Open();
  ASSERT_GE(fd, 0) << iserrno;
  int again = Open();
  ASSERT_GE(again, 0) << iserrno;
  ASSERT_EQ(isclose(again), 0);
  EXPECT_EQ(OtherOpens(ISINOUT + ISEXCLLOCK), kIsamFileInUse);
  Release();
  Rec r(1, "");
  EXPECT_EQ(isread(fd, r.b, ISEQUAL), 0) << iserrno;
}

INSTANTIATE_TEST_SUITE_P(Locks, WritersApart,
                         ::testing::Values(LockCase{"AllLocks", Locks::All},
                                           LockCase{"NoOpenFileLocks", Locks::NoOpenFileLocks}),
                         [](const ::testing::TestParamInfo<LockCase>& i) { return i.param.name; });

class NoLocks : public TempDir {};

TEST_F(NoLocks, ThePairIsReadButNeverChanged) {
  int fd = CreatePatchFile();
  Rec r(1, "Organ", "kept");
  ASSERT_EQ(iswrite(fd, r.b), 0);
  ASSERT_EQ(isclose(fd), 0);
  std::vector<uint8_t> idx0 = isam_test::ReadAll(idx()), dat0 = isam_test::ReadAll(dat());
  FaultyIo io(isam_detail::PosixIo());
  io.HaveLocks(Locks::None);
  isam_detail::SetIo(&io);

  std::string other = dir_ + "/Other";
  keydesc pk = isam_test::PrimaryKey();
  EXPECT_EQ(isbuild(other.c_str(), isam_test::kRecLen, &pk, ISINOUT + ISEXCLLOCK), -1);
  EXPECT_EQ(iserrno, ENOLCK);
  EXPECT_NE(access((other + ".idx").c_str(), F_OK), 0);
  EXPECT_EQ(Open(ISINOUT + ISEXCLLOCK), -1);
  EXPECT_EQ(iserrno, ENOLCK);

  fd = Open();
  ASSERT_GE(fd, 0) << iserrno;
  Rec got(1, "");
  EXPECT_EQ(isread(fd, got.b, ISEQUAL), 0) << iserrno;
  EXPECT_TRUE(got == r);
  Rec n(2, "Bass");
  EXPECT_EQ(iswrite(fd, n.b), -1);
  EXPECT_EQ(iserrno, ENOLCK);
  EXPECT_EQ(isrewcurr(fd, got.b), -1);
  EXPECT_EQ(iserrno, ENOLCK);
  EXPECT_EQ(isdelete(fd, got.b), -1);
  EXPECT_EQ(iserrno, ENOLCK);
  keydesc ik = isam_test::InstrumentKey();
  ik.part[0].length = 5;
  EXPECT_EQ(isaddindex(fd, &ik), -1);
  EXPECT_EQ(iserrno, ENOLCK);
  EXPECT_EQ(iscopy(fd, (dir_ + "/Copy").c_str()), -1);
  EXPECT_EQ(iserrno, ENOLCK);
  Rec first;
  EXPECT_EQ(isstart(fd, &pk, 0, first.b, ISFIRST), 0);
  EXPECT_EQ(isread(fd, first.b, ISNEXT), 0) << iserrno;
  EXPECT_TRUE(first == r);
  EXPECT_EQ(isclose(fd), 0);
  isam_detail::SetIo(nullptr);

  EXPECT_EQ(isam_test::ReadAll(idx()), idx0);
  EXPECT_EQ(isam_test::ReadAll(dat()), dat0);
  EXPECT_NE(access((base_ + ".log").c_str(), F_OK), 0);
}

}  // namespace
