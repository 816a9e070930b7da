// A scratch pair (ISNOLOG with ISEXCLLOCK): changed without a log or a
// sync, its blocks and its dictionary kept in memory until they are written
// together (when their room is needed, and at the close). Whatever write
// fails on the way, the closed pair holds exactly the calls that succeeded.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <sys/stat.h>

#include "check/check.h"
#include "isam/isam_io.h"
#include "isam/test_util.h"
#include "isam/testing/io_doubles.h"

namespace {

using namespace isam_test;
using isam_detail::FaultyIo;
using isam_detail::IoKind;

class ScratchPair : public TempDir {
 protected:
  void TearDown() override {
    isam_detail::SetIo(nullptr);
    isam_detail::SetMostDeferredForTest(16384);
    TempDir::TearDown();
  }
  // Inserts, deletes and re-inserts through a scratch open, the nth write
  // (0: none) failing once with ENOSPC; the records of the calls that
  // succeeded, and how many writes there were.
  std::map<uint32_t, Rec> Run(uint64_t failAt, uint64_t* writes, uint64_t* syncs) {
    int built = CreatePatchFile();
    EXPECT_EQ(isclose(built), 0);
    FaultyIo io(isam_detail::PosixIo());
    if (failAt) io.FailAt(failAt, ENOSPC, false, {IoKind::PWrite});
    isam_detail::SetIo(&io);
    std::map<uint32_t, Rec> model;
    int fd = Open(ISINOUT + ISEXCLLOCK + ISNOLOG);
    EXPECT_GE(fd, 0) << iserrno;
    for (uint32_t i = 0; i < 600; ++i) {
      uint32_t tone = (i * 7919) % 400;
      Rec r(tone, i % 3 ? "Piano" : "Organ", "scratch");
      if (model.count(tone) && i % 2) {
        if (isdelete(fd, r.b) == 0) model.erase(tone);
      } else if (iswrite(fd, r.b) == 0) {
        model[tone] = r;
      }
    }
    EXPECT_EQ(isclose(fd), 0) << iserrno;
    EXPECT_EQ(io.Failed(), failAt ? 1u : 0u);
    *writes = io.Calls(IoKind::PWrite);
    *syncs = io.Calls(IoKind::Fsync) + io.Calls(IoKind::Fdatasync) + io.Calls(IoKind::PWriteDurable);
    isam_detail::SetIo(nullptr);
    return model;
  }
  void ExpectHolds(const std::map<uint32_t, Rec>& model) {
    struct stat st {};
    EXPECT_NE(stat((base_ + ".log").c_str(), &st), 0) << "no log is made";
    int fd = Open();
    ASSERT_GE(fd, 0) << iserrno;
    keydesc pk = PrimaryKey();
    Rec r;
    ASSERT_EQ(isstart(fd, &pk, 0, r.b, ISFIRST), 0);
    std::map<uint32_t, Rec> got;
    while (isread(fd, r.b, ISNEXT) == 0) got[r.tone()] = r;
    EXPECT_EQ(iserrno, kIsamEndOfFile);
    EXPECT_EQ(isclose(fd), 0);
    EXPECT_EQ(got.size(), model.size());
    EXPECT_TRUE(got == model) << "the pair does not hold the calls that succeeded";
    isamcheck::CheckResult c = isamcheck::CheckImages(base_, ReadAll(idx()), ReadAll(dat()));
    EXPECT_TRUE(c.Clean()) << (c.problems.empty() ? "" : c.problems.front());
  }
};

TEST_F(ScratchPair, HoldsTheCallsThatSucceededWhateverWriteFails) {
  // Few blocks may wait, so that they are written several times in the
  // run, and a failure meets those writes as well as a call's own growth.
  isam_detail::SetMostDeferredForTest(100);
  uint64_t writes = 0, syncs = 0;
  std::map<uint32_t, Rec> clean = Run(0, &writes, &syncs);
  EXPECT_EQ(syncs, 0u);
  ExpectHolds(clean);
  // The close's own writes are left alone: a close whose writes fail says
  // so, and without a log the pair then lacks what waited.
  ASSERT_GT(writes, 40u);
  for (uint64_t at : {uint64_t(3), writes / 4, writes / 2, writes - 20}) {
    SCOPED_TRACE("write " + std::to_string(at) + " of " + std::to_string(writes) + " fails");
    iserase(base_.c_str());
    uint64_t n = 0, s = 0;
    std::map<uint32_t, Rec> model = Run(at, &n, &s);
    ExpectHolds(model);
  }
}

TEST_F(ScratchPair, IsOnlyForAPairHeldAlone) {
  int built = CreatePatchFile();
  ASSERT_EQ(isclose(built), 0);
  for (int lock : {ISAUTOLOCK, ISMANULOCK}) {
    EXPECT_EQ(Open(ISINOUT + lock + ISNOLOG), -1);
    EXPECT_EQ(iserrno, kIsamBadArgument);
  }
}

}  // namespace
