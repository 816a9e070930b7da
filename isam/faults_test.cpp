// Every call of the file system that a save makes fails in turn, once or
// from then on (the way SQLite tests its I/O errors): each failure must come
// back as an error of the call, and afterwards the pair must hold exactly
// the calls that succeeded, clean, also after a power cut.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>

#include "isam/testing/io_doubles.h"
#include "check/check.h"
#include "isam/testing/durability_util.h"

namespace {

using namespace durability;
using isam_detail::FaultyIo;
using isam_detail::IoKind;
using isam_detail::MemFs;

const std::string kBase = "/m/DadoZado";

// The pair every round starts from: 30 records.
Model Populate() {
  Model m;
  int fd = isopen(kBase.c_str(), ISINOUT + ISAUTOLOCK);
  EXPECT_GE(fd, 0);
  std::mt19937 rng(99);
  for (uint32_t i = 0; m.size() < 30; ++i) {
    Step s = NextStep(rng, i, 60);
    s.kind = 0;
    if (Perform(fd, s)) ApplyToModel(s, m);
  }
  isclose(fd);
  return m;
}

std::string Verify(MemFs& fs, const Model& want) {
  isam_detail::SetIo(&fs);
  std::optional<Model> got = ReadBack(kBase);
  isam_detail::SetIo(nullptr);
  if (!got) return "does not reopen (" + std::to_string(iserrno) + ")";
  if (*got != want) return "holds " + Describe(*got);
  isamcheck::Bytes idx, dat;
  fs.Get(kBase + ".idx", idx);
  fs.Get(kBase + ".dat", dat);
  isamcheck::CheckResult r = isamcheck::CheckImages(kBase, idx, dat);
  if (!r.Clean()) return "checker: " + r.problems.front();
  return "";
}

struct Case {
  const char* name;
  int err;
  bool persistent;
  bool shortWrites;
  int lock = ISAUTOLOCK;  // ISEXCLLOCK: blocks wait in memory until the close
};

class IoFailures : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { isam_detail::SetIo(nullptr); }
};

TEST_P(IoFailures, EveryCallOfASaveFailsInTurn) {
  const Case& c = GetParam();
  int failedCalls = 0, rounds = 0;
  for (uint64_t n = 1;; ++n) {
    MemFs fs;
    isam_detail::SetIo(&fs);
    ASSERT_TRUE(CreatePair(kBase));
    Model m = Populate();
    FaultyIo io(fs);
    io.ShortWrites(c.shortWrites);
    io.FailAt(n, c.err, c.persistent);
    isam_detail::SetIo(&io);
    // The save: open, nine changes, close.
    std::mt19937 rng{5};
    // When every write fails from some call on, the record of the first
    // call that failed cannot be cut off its log either: whether it reached
    // the disk decides whether it appears (it was reported as failed).
    bool doubtful = false;
    Model orFailed;
    int fd = isopen(kBase.c_str(), ISINOUT + c.lock);
    if (fd < 0) {
      EXPECT_NE(iserrno, 0);
    } else {
      for (int i = 0; i < 9; ++i) {
        Step s = NextStep(rng, uint32_t(100 + i), 60);
        bool want = Expected(s, m);
        if (Perform(fd, s)) {
          EXPECT_TRUE(want) << "a call that should fail succeeded";
          ApplyToModel(s, m);
        } else {
          EXPECT_NE(iserrno, 0);
          if (want && ++failedCalls && !doubtful) {
            doubtful = true;
            orFailed = m;
            ApplyToModel(s, orFailed);
          }
        }
      }
      isclose(fd);
    }
    isam_detail::SetIo(nullptr);
    if (io.Failed() == 0) break;  // past the last call of the save
    ++rounds;
    // A power cut now must keep every call that succeeded.
    std::unique_ptr<MemFs> cut = fs.CrashKeepingNothing();
    std::string why = Verify(*cut, m);
    EXPECT_EQ(why, "") << "call " << n << " failing, after a power cut";
    why = Verify(fs, m);
    if (!why.empty() && c.persistent && doubtful) why = Verify(fs, orFailed);
    ASSERT_EQ(why, "") << "call " << n << " failing";
  }
  EXPECT_GT(rounds, 30);  // the save reached the files often enough to be a test
  if (c.err != EINTR || c.persistent) {
    EXPECT_GT(failedCalls, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Errors, IoFailures,
                         ::testing::Values(Case{"EioOnce", EIO, false, false}, Case{"EioFromThenOn", EIO, true, false},
                                           Case{"NoSpaceOnce", ENOSPC, false, false},
                                           Case{"NoSpaceFromThenOn", ENOSPC, true, false},
                                           Case{"InterruptedOnce", EINTR, false, true},
                                           Case{"EioOnceExclusive", EIO, false, false, ISEXCLLOCK},
                                           Case{"EioFromThenOnExclusive", EIO, true, false, ISEXCLLOCK},
                                           Case{"NoSpaceFromThenOnExclusive", ENOSPC, true, false, ISEXCLLOCK}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
