// The checker and a pending redo log: it says how many calls wait, checks
// the pair as the next open will leave it, changes no file, and survives
// any damage to the log.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "check/check.h"
#include "isam/testing/durability_util.h"

namespace {

using namespace durability;

class PendingLog : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ASSERT_TRUE(CreatePair(base_));
    ASSERT_TRUE(Read(".idx", idx0_) && Read(".dat", dat0_) && Read(".sum", sum0_));
    // A process writes 12 records, every other one carrying bytes for the
    // annex, then commits annex bytes alone, and dies without closing; its
    // writes in place are then lost, as a power cut would lose them. The
    // checker reads past the annex's images to every record.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int fd = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
      for (uint32_t i = 0; i < 12; ++i) {
        Rec r(i, "Organ", 1);
        if (fd < 0 || (i % 2 == 0 && isannexappend(fd, "step;", 5) != 0) || iswrite(fd, r.b) != 0) _exit(1);
      }
      if (isannexappend(fd, "alone;", 6) != 0 || isannexcommit(fd) != 0) _exit(1);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Write(".idx", idx0_);
    Write(".dat", dat0_);
    Write(".sum", sum0_);
    ASSERT_TRUE(Read(".log", log_));
  }
  bool Read(const char* ext, isamcheck::Bytes& out) {
    std::string error;
    return isamcheck::ReadWholeFile(base_ + ext, out, error);
  }
  void Write(const char* ext, const isamcheck::Bytes& b) {
    FILE* f = fopen((base_ + ext).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!b.empty()) {
      ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    }
    fclose(f);
  }
  int Check(std::string& text, bool dump = false) {
    std::ostringstream out, err;
    std::vector<std::string> args = dump ? std::vector<std::string>{"--dump", base_} : std::vector<std::string>{base_};
    int rc = isamcheck::RunIsamcheck(args, out, err);
    text = out.str() + err.str();
    return rc;
  }
  isamcheck::Bytes idx0_, dat0_, sum0_, log_;
};

TEST_F(PendingLog, IsReportedAndCheckedAsAppliedWithoutChangingTheFiles) {
  std::string text;
  EXPECT_EQ(Check(text), 0) << text;
  EXPECT_NE(text.find("DadoZado.log: 13 calls waiting to be applied"), std::string::npos) << text;
  EXPECT_NE(text.find("12 records"), std::string::npos) << text;
  EXPECT_EQ(Check(text, true), 0);
  EXPECT_NE(text.find("Organ"), std::string::npos) << text;
  isamcheck::Bytes idx, dat, log;
  ASSERT_TRUE(Read(".idx", idx) && Read(".dat", dat) && Read(".log", log));
  EXPECT_EQ(idx, idx0_);
  EXPECT_EQ(dat, dat0_);
  EXPECT_EQ(log, log_);
  // The layer's next open agrees.
  std::optional<Model> m = ReadBack(base_);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 12u);
}

// The log beside a library it was not written for: the checker never calls
// the result clean nor applies it, and says what it is. Both cases keep
// the pair's own dictionary as one of the log's, so only the nodes and
// blocks tell them apart.
TEST_F(PendingLog, FromAnotherLibraryIsReportedAndNotApplied) {
  struct Case {
    const char* what;
    uint32_t firstTone;
  };
  for (const Case& c : {Case{"twelve other patches", 100}, Case{"twelve patches, the same but one", 1}}) {
    SCOPED_TRACE(c.what);
    // Another library of the same shape: as empty, then twelve saves of its own.
    std::remove((base_ + ".log").c_str());
    Write(".idx", idx0_);
    Write(".dat", dat0_);
    Write(".sum", sum0_);
    int fd = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
    ASSERT_GE(fd, 0);
    for (uint32_t i = 0; i < 12; ++i) {
      Rec r(i == 11 ? 50 : c.firstTone + i, "Organ", 1);
      ASSERT_EQ(iswrite(fd, r.b), 0);
    }
    ASSERT_EQ(isclose(fd), 0);
    Write(".log", log_);
    isamcheck::Bytes idx, dat, idx1, dat1;
    ASSERT_TRUE(Read(".idx", idx) && Read(".dat", dat));
    idx1 = idx;
    dat1 = dat;
    isamcheck::PendingLog p = isamcheck::ApplyLog(log_, idx1, dat1);
    EXPECT_TRUE(p.foreign);
    EXPECT_EQ(idx1, idx);
    EXPECT_EQ(dat1, dat);
    std::string text;
    EXPECT_EQ(Check(text), 1) << text;
    EXPECT_NE(text.find("DadoZado.log: belongs to another library: not applied"), std::string::npos) << text;
    EXPECT_NE(text.find("12 records"), std::string::npos) << text;
  }
}

// A log cut at every length and with bytes changed anywhere: never a crash,
// never more calls than were logged, and a cut log is a prefix of the calls.
TEST_F(PendingLog, DamagedLogsNeverCrashTheChecker) {
  // The records lie at the start; the rest is zeros written ahead.
  const size_t used = std::min<size_t>(log_.size(), 24 << 10);
  uint64_t last = 0;
  for (size_t len = 0;; len = len < used ? std::min(len + 29, used) : log_.size()) {
    isamcheck::Bytes idx = idx0_, dat = dat0_;
    isamcheck::Bytes cut(log_.begin(), log_.begin() + long(len));
    isamcheck::PendingLog p = isamcheck::ApplyLog(cut, idx, dat);
    EXPECT_GE(p.calls, last);
    last = p.calls;
    if (p.calls > 0) {
      EXPECT_TRUE(isamcheck::CheckImages(base_, idx, dat).Clean()) << len;
    }
    if (len == log_.size()) break;
  }
  EXPECT_EQ(last, 13u);
  std::mt19937 rng(7);
  for (int round = 0; round < 1000; ++round) {
    isamcheck::Bytes idx = idx0_, dat = dat0_, bad = log_;
    for (int k = 0; k < 1 + round % 4; ++k) bad[rng() % used] ^= uint8_t(1 + rng() % 255);
    isamcheck::PendingLog p = isamcheck::ApplyLog(bad, idx, dat);
    EXPECT_LE(p.calls, 13u);
    isamcheck::CheckImages(base_, idx, dat);  // must not crash either
  }
}

}  // namespace
