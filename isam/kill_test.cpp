// Real processes killed with SIGKILL at random moments while they change a
// pair on disk: the next open finds every call that had returned and
// nothing of the interrupted one but all or none of it, and the checker
// finds the pair clean.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "check/check.h"
#include "isam/testing/durability_util.h"

namespace {

using namespace durability;

// The plain build runs every round; under a sanitizer, where a round costs
// several times as much, a quarter of them (the negative controls stop at
// their first damage and run in full).
#ifdef POLYKEEP_SANITIZED
constexpr int kShare = 4;
#else
constexpr int kShare = 1;
#endif

struct Outcome {
  std::string damage;  // "" when every round was sound
  int interrupted = 0;
  int completedCalls = 0;
};

// Runs rounds of a child changing the pair and killed at a random moment;
// stops at the first round after which the pair is not sound.
// mode: how the child opens the pair; dropLog: the log left by a kill is
// removed before the pair is looked at (the negative control).
void Rounds(const std::string& base, int rounds, Outcome& out, int mode = ISINOUT + ISAUTOLOCK, bool dropLog = false) {
  Model m;
  std::mt19937 rng(2024);
  int& interrupted = out.interrupted;
  int& completedCalls = out.completedCalls;
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    if (pipe(fds) != 0) return void(out.damage = "no pipe");
    uint32_t seed = rng();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return void(out.damage = "fork failed");
    if (pid == 0) {
      close(fds[0]);
      int fd = isopen(base.c_str(), mode);
      if (fd < 0) _exit(2);
      std::mt19937 steps(seed);
      for (int i = 0; i < 40; ++i) {
        Step s = NextStep(steps, uint32_t(round * 100 + i), 50);
        char ok = Perform(fd, s) ? 1 : 0;
        if (write(fds[1], &ok, 1) != 1) _exit(3);
      }
      isclose(fd);
      _exit(0);
    }
    close(fds[1]);
    // The moment is counted from a random call of the run rather than from
    // its start, so that it falls inside the run however fast the build is.
    std::string results;
    char buf[64];
    ssize_t n;
    size_t waitFor = rng() % 40;
    while (results.size() < waitFor && (n = read(fds[0], buf, 1)) > 0) results.append(buf, size_t(n));
    usleep(useconds_t(rng() % 1500));
    kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return void(out.damage = "lost the child");
    if (!WIFSIGNALED(status) && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      return void(out.damage = "the child failed: " + std::to_string(status));
    while ((n = read(fds[0], buf, sizeof buf)) > 0) results.append(buf, size_t(n));
    close(fds[0]);

    // The model after the calls that returned, and after the next one.
    std::mt19937 steps(seed);
    Model before = m;
    for (size_t i = 0; i < results.size(); ++i) {
      Step s = NextStep(steps, uint32_t(round * 100 + int(i)), 50);
      if ((results[i] == 1) != Expected(s, before)) return void(out.damage = "a call gave the wrong result");
      if (results[i]) ApplyToModel(s, before);
    }
    completedCalls += int(results.size());
    Model after = before;
    if (results.size() < 40) {
      ++interrupted;
      Step s = NextStep(steps, uint32_t(round * 100 + int(results.size())), 50);
      if (Expected(s, after)) ApplyToModel(s, after);
    }
    if (dropLog) ::unlink((base + ".log").c_str());
    std::optional<Model> got = ReadBack(base);
    std::string r0 = "round " + std::to_string(round) + ": ";
    if (!got) return void(out.damage = r0 + "the pair does not open (" + std::to_string(iserrno) + ")");
    if (*got != before && *got != after) return void(out.damage = r0 + "records differ");
    m = *got;
    isamcheck::Bytes idx, dat;
    std::string error;
    if (!isamcheck::ReadWholeFile(base + ".idx", idx, error) || !isamcheck::ReadWholeFile(base + ".dat", dat, error))
      return void(out.damage = error);
    isamcheck::CheckResult r = isamcheck::CheckImages(base, idx, dat);
    if (!r.Clean()) return void(out.damage = r0 + r.problems.front());
  }
}

class Kills : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ASSERT_TRUE(CreatePair(base_));
  }
  void TearDown() override {
    unsetenv("ISAMSYNC");
    TempDir::TearDown();
  }
};

TEST_F(Kills, ARandomMomentOfEveryRound) {
  Outcome out;
  const int rounds = 1000 / kShare;
  Rounds(base_, rounds, out);
  EXPECT_EQ(out.damage, "");
  // The moments must have fallen inside the runs, not only before the
  // first call or after the last.
  EXPECT_GT(out.interrupted, rounds / 2);
  EXPECT_GT(out.completedCalls, rounds / 4);
  RecordProperty("interrupted", out.interrupted);
  RecordProperty("completedCalls", out.completedCalls);
}

// Held exclusively, the calls' blocks wait in memory and only the log has
// them when the process is killed.
TEST_F(Kills, ARandomMomentOfEveryRoundOfAnExclusiveOpen) {
  Outcome out;
  const int rounds = 300 / kShare;
  Rounds(base_, rounds, out, ISINOUT + ISEXCLLOCK);
  EXPECT_EQ(out.damage, "");
  EXPECT_GT(out.interrupted, rounds / 2);
  EXPECT_GT(out.completedCalls, rounds / 4);
}

// The negative control of the one above: without the log a kill of an
// exclusive opener loses calls that had returned.
TEST_F(Kills, AnExclusiveOpenersKilledCallsAreOnlyInTheLog) {
  Outcome out;
  Rounds(base_, 300, out, ISINOUT + ISEXCLLOCK, true);
  EXPECT_NE(out.damage, "");
}

// The negative control: writing in place without the log, the same kills
// soon leave a pair that is not sound.
TEST_F(Kills, WithoutTheLogThePairIsDamaged) {
  setenv("ISAMSYNC", "off", 1);
  Outcome out;
  Rounds(base_, 2000, out);
  EXPECT_NE(out.damage, "");
}

}  // namespace
