// What a changing call on an ISAUTOLOCK pair without a log asks the files
// for: the files' lengths and the dictionary are known without a system
// call of their own, and what another process changed in between is still
// seen.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "check/check.h"
#include "isam/isam_io.h"
#include "isam/test_util.h"
#include "isam/testing/io_doubles.h"
#include "isam/testing/test_deadline.h"

namespace {

using namespace isam_test;
using isam_detail::FaultyIo;
using isam_detail::IoKind;

// Counts the reads of the dictionary (its 54 bytes at the file's start)
// beside what FaultyIo counts.
class DictReads : public FaultyIo {
 public:
  using FaultyIo::FaultyIo;
  ssize_t PRead(int fd, void* buf, size_t n, off_t off) override {
    if (off == 0 && n == 54) ++dictReads;
    return FaultyIo::PRead(fd, buf, n, off);
  }
  uint64_t dictReads = 0;
};

class WriteCost : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    setenv("ISAMSYNC", "off", 1);
  }
  void TearDown() override {
    isam_detail::SetIo(nullptr);
    unsetenv("ISAMSYNC");
    TempDir::TearDown();
  }
  // A pair of n records in tones 0, 2, 4, ...
  void Make(uint32_t n) {
    int fd = CreatePatchFile();
    for (uint32_t i = 0; i < n; ++i) {
      Rec r(i * 2, i % 2 ? "Piano" : "Organ", "made");
      ASSERT_EQ(iswrite(fd, r.b), 0) << iserrno;
    }
    ASSERT_EQ(isclose(fd), 0);
  }
  void ExpectClean() {
    isamcheck::CheckResult c = isamcheck::CheckImages(base_, ReadAll(idx()), ReadAll(dat()));
    EXPECT_TRUE(c.Clean()) << (c.problems.empty() ? "" : c.problems.front());
  }
  Deadline deadline_{std::chrono::seconds(15)};
};

enum class Change { Insert, Rewrite, Delete };
struct CostCase {
  const char* name;
  Change change;
};

class WriteCostOf : public WriteCost, public ::testing::WithParamInterface<CostCase> {};

// One call of the kind on tone t (odd tones are new, even ones there).
int Do(int fd, Change c, uint32_t t) {
  switch (c) {
    case Change::Insert: {
      Rec r(t * 2 + 1, "Bass", "new");
      return iswrite(fd, r.b);
    }
    case Change::Rewrite: {
      Rec r(t * 2, "");
      if (isread(fd, r.b, ISEQUAL) != 0) return -1;
      Rec n(t * 2, t % 3 ? "Strings" : "Brass", "rewritten");
      return isrewcurr(fd, n.b);
    }
    case Change::Delete: {
      Rec r(t * 2, "");
      return isdelete(fd, r.b);
    }
  }
  return -1;
}

// Once this process has made a call, the next ones neither ask the files'
// lengths (each call of this process keeps them, and another's change is
// seen in the change counter) nor read the dictionary (the view of the
// index file's first page shows it).
TEST_P(WriteCostOf, NoLengthAskedNorDictionaryReadOnceKnown) {
  Make(300);
  DictReads io(isam_detail::PosixIo());
  isam_detail::SetIo(&io);
  int fd = Open();
  ASSERT_GE(fd, 0) << iserrno;
  ASSERT_EQ(Do(fd, GetParam().change, 0), 0) << iserrno;
  io.ResetCounts();
  io.dictReads = 0;
  for (uint32_t t = 1; t <= 100; ++t) ASSERT_EQ(Do(fd, GetParam().change, t), 0) << t << ": " << iserrno;
  EXPECT_EQ(io.Calls(IoKind::Fstat), 0u);
  EXPECT_EQ(io.dictReads, 0u);
  EXPECT_GT(io.Calls(IoKind::PWrite), 0u);
  ASSERT_EQ(isclose(fd), 0);
  isam_detail::SetIo(nullptr);
  ExpectClean();
}

INSTANTIATE_TEST_SUITE_P(Calls, WriteCostOf,
                         ::testing::Values(CostCase{"Insert", Change::Insert}, CostCase{"Rewrite", Change::Rewrite},
                                           CostCase{"Delete", Change::Delete}),
                         [](const ::testing::TestParamInfo<CostCase>& i) { return std::string(i.param.name); });

// Another process grows the files between two calls of this one; this
// one's next call then fails as the disk refuses its first write. That
// call works from the lengths the other process left, not from the ones
// this process last knew (with those, the other's blocks would lie beyond
// the reach of this call's growth, 105, or be cut off the files when its
// growth fails): it fails with the disk's error, the next one succeeds,
// and every record the other wrote is still there.
TEST_F(WriteCost, LengthsKeptAreForgottenWhenAnotherProcessChangedThePair) {
  Make(20);
  FaultyIo io(isam_detail::PosixIo());
  isam_detail::SetIo(&io);
  int fd = Open();
  ASSERT_GE(fd, 0) << iserrno;
  ASSERT_EQ(Do(fd, Change::Insert, 0), 0) << iserrno;  // this process now knows the lengths
  std::fflush(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    ChildOfTheTest(parent);
    int f = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
    if (f < 0) _exit(90);
    for (uint32_t i = 0; i < 400; ++i) {
      Rec r(1000 + i, "Choir", "theirs");
      if (iswrite(f, r.b) != 0) _exit(91);
    }
    _exit(isclose(f) == 0 ? 0 : 92);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  io.FailAt(1, ENOSPC, false, {IoKind::PWrite});
  Rec mine(3, "Bass", "mine");
  EXPECT_NE(iswrite(fd, mine.b), 0);
  EXPECT_EQ(iserrno, ENOSPC) << "the call fails as the disk refused it, not as damage";
  io.FailAt(0, 0, false);
  EXPECT_EQ(iswrite(fd, mine.b), 0) << iserrno;
  for (uint32_t i = 0; i < 400; ++i) {
    Rec r(1000 + i, "");
    ASSERT_EQ(isread(fd, r.b, ISEQUAL), 0) << "record " << i << " of the other process: " << iserrno;
  }
  ASSERT_EQ(isclose(fd), 0);
  isam_detail::SetIo(nullptr);
  ExpectClean();
}

}  // namespace
