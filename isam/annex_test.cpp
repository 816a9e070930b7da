// The pair's annex (NAME.hst): bytes carried by the changing calls' own log
// records, placed at the annex's end under the call lock, as durable as the
// calls that carry them; a power cut or a kill keeps exactly the annex of
// the calls the records keep.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "isam/testing/durability_util.h"
#include "isam/testing/io_doubles.h"

namespace isam_detail {
void AnnexOutsideLogForTest(bool on);
void SetLogCheckpointForTest(long bytes);
}  // namespace isam_detail

namespace {

using namespace durability;
using isam_detail::FaultyIo;
using isam_detail::IoKind;
using isam_detail::MemFs;

std::string ReadAnnex(int fd) {
  int64_t size = isannexsize(fd);
  if (size < 0) return "<size " + std::to_string(iserrno) + ">";
  std::string s(size_t(size), '\0');
  int64_t got = isannexread(fd, 0, s.data(), size);
  if (got != size) return "<read " + std::to_string(iserrno) + ">";
  return s;
}

class Annex : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ASSERT_TRUE(CreatePair(base_));
    fd_ = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    unsetenv("ISAMSYNC");
    TempDir::TearDown();
  }
  int Append(const std::string& s) { return isannexappend(fd_, s.data(), int(s.size())); }
  int fd_ = -1;
};

// What each kind of call does with what was staged.
TEST_F(Annex, CarriedByTheNextChangingCallOrDroppedWithIt) {
  EXPECT_EQ(isannexsize(fd_), 0);
  EXPECT_EQ(isannexlastoffset(fd_), -1);
  EXPECT_FALSE(std::ifstream(base_ + ".hst").good());
  Rec a(1, "Piano", 1), b(2, "Organ", 1);
  struct Case {
    const char* what;
    std::function<int()> call;
    bool carried;
  };
  std::vector<Case> cases = {
      {"a write", [&] { return iswrite(fd_, a.b); }, true},
      {"a duplicate write (100)", [&] { return iswrite(fd_, a.b); }, false},
      {"a commit of its own", [&] { return isannexcommit(fd_); }, true},
      {"a rewrite", [&] { Rec k = a; Rec n(1, "Bass", 2); return isread(fd_, k.b, ISEQUAL) || isrewcurr(fd_, n.b); },
       true},
      {"a delete of a missing tone (111)", [&] { return isdelete(fd_, b.b); }, false},
      {"a delete", [&] { return isdelete(fd_, a.b); }, true},
  };
  std::string want;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::string bytes = "step " + std::to_string(i) + ";";
    ASSERT_EQ(Append(bytes), 0);
    EXPECT_EQ(cases[i].call() == 0, cases[i].carried);
    if (cases[i].carried) {
      EXPECT_EQ(isannexlastoffset(fd_), int64_t(want.size()));
      want += bytes;
    }
    EXPECT_EQ(ReadAnnex(fd_), want);
    // Nothing stays staged: a commit after it carries nothing.
    EXPECT_EQ(isannexcommit(fd_), 0);
    EXPECT_EQ(isannexlastoffset(fd_), -1);
    EXPECT_EQ(ReadAnnex(fd_), want);
  }
  // Reads at an offset, short at the end, nothing past it.
  char buf[8];
  EXPECT_EQ(isannexread(fd_, 5, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), want.substr(5, 3));
  EXPECT_EQ(isannexread(fd_, int64_t(want.size()) - 2, buf, 8), 2);
  EXPECT_EQ(isannexread(fd_, int64_t(want.size()), buf, 8), 0);
  EXPECT_EQ(isannexread(fd_, -1, buf, 8), -1);
  EXPECT_EQ(iserrno, kIsamBadArgument);
  EXPECT_EQ(isannexappend(fd_, nullptr, 3), -1);
  // Other descriptors see it; one open for reading only cannot stage.
  int r = isopen(base_.c_str(), ISINPUT + ISAUTOLOCK);
  ASSERT_GE(r, 0);
  EXPECT_EQ(ReadAnnex(r), want);
  EXPECT_EQ(isannexappend(r, "x", 1), -1);
  EXPECT_EQ(iserrno, kIsamNotOpen);
  isclose(r);
}

// Longer than one image can hold (16-bit lengths): split over several, and
// all of it back after a replay.
TEST_F(Annex, ALongAppendTakesSeveralImages) {
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
  ASSERT_EQ(Append(big), 0);
  ASSERT_EQ(isannexcommit(fd_), 0);
  // The log's record, replayed by an open that recovers, writes it again:
  // cut the annex to nothing behind the layer's back first.
  std::vector<uint8_t> log = isam_test::ReadAll(base_ + ".log");
  EXPECT_GT(log.size(), big.size());
  // A process killed before closing leaves its log: the files copied as
  // they are now, the annex's bytes gone, into a folder of their own, where
  // the open that recovers writes them again from the record.
  std::string other = dir_ + "/copy";
  ASSERT_EQ(mkdir(other.c_str(), 0777), 0);
  for (const char* ext : {".idx", ".dat", ".log"})
    isam_test::WriteAll(other + "/DadoZado" + ext, isam_test::ReadAll(base_ + ext));
  isam_test::WriteAll(other + "/DadoZado.hst", {});
  int o = isopen((other + "/DadoZado").c_str(), ISINOUT + ISAUTOLOCK);
  ASSERT_GE(o, 0);
  EXPECT_EQ(ReadAnnex(o), big);
  isclose(o);
}

TEST_F(Annex, AReplacementIsWholeAndTheLogNeverWritesIntoIt) {
  ASSERT_EQ(Append("old bytes, to be trimmed;"), 0);
  Rec a(1, "Piano", 1);
  ASSERT_EQ(iswrite(fd_, a.b), 0);
  ASSERT_EQ(isannexreplace(fd_, "new", 3, isannexsize(fd_)), 0);
  EXPECT_EQ(ReadAnnex(fd_), "new");
  // Another descriptor of another process's kind (a second open here)
  // appends after the replacement, not at the old end.
  ASSERT_EQ(Append("+more"), 0);
  ASSERT_EQ(isannexcommit(fd_), 0);
  EXPECT_EQ(isannexlastoffset(fd_), 3);
  EXPECT_EQ(ReadAnnex(fd_), "new+more");
  EXPECT_FALSE(std::ifstream(base_ + ".hst.tmp").good());
}

// A replacement is made from the annex as the caller read it; another
// process appending between that read and the replace must not have its
// bytes cut off. The layer replaces only an annex of the length read.
TEST_F(Annex, AReplacementNeverCutsOffWhatAnotherProcessAppendedSinceTheRead) {
  ASSERT_EQ(Append("step 1;step 2;"), 0);
  ASSERT_EQ(isannexcommit(fd_), 0);
  std::string read = ReadAnnex(fd_);
  int64_t readAt = int64_t(read.size());
  std::string trimmed = read.substr(7);  // the oldest step trimmed away
  // Another process appends its step after the read, before the replace.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
    Rec r(7, "Piano", 1);
    if (fd < 0 || isannexappend(fd, "step 3;", 7) != 0 || iswrite(fd, r.b) != 0) _exit(2);
    isclose(fd);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(isannexreplace(fd_, trimmed.data(), int64_t(trimmed.size()), readAt), -1);
  EXPECT_EQ(iserrno, EAGAIN);
  EXPECT_EQ(ReadAnnex(fd_), "step 1;step 2;step 3;");
  EXPECT_FALSE(std::ifstream(base_ + ".hst.tmp").good());
  // Read again, the replacement keeps the other process's step.
  read = ReadAnnex(fd_);
  trimmed = read.substr(7);
  ASSERT_EQ(isannexreplace(fd_, trimmed.data(), int64_t(trimmed.size()), int64_t(read.size())), 0);
  EXPECT_EQ(ReadAnnex(fd_), "step 2;step 3;");
  EXPECT_EQ(isannexreplace(fd_, "x", 1, -1), -1);
  EXPECT_EQ(iserrno, kIsamBadArgument);
}

// Copy, rename and erase take the annex with the pair.
TEST_F(Annex, TravelsWithThePair) {
  ASSERT_EQ(Append("history"), 0);
  ASSERT_EQ(isannexcommit(fd_), 0);
  std::string copy = dir_ + "/Copy";
  ASSERT_EQ(iscopy(fd_, copy.c_str()), 0);
  isclose(fd_);
  EXPECT_EQ(isam_test::ReadAll(copy + ".hst"), isam_test::ReadAll(base_ + ".hst"));
  std::string moved = dir_ + "/Moved";
  ASSERT_EQ(isrename(copy.c_str(), moved.c_str()), 0);
  EXPECT_FALSE(std::ifstream(copy + ".hst").good());
  int m = isopen(moved.c_str(), ISINOUT + ISAUTOLOCK);
  ASSERT_GE(m, 0);
  EXPECT_EQ(ReadAnnex(m), "history");
  isclose(m);
  // A rename onto a name where an annex was left by no pair removes it.
  keydesc pk = PrimaryKey();
  int b = isbuild((dir_ + "/Bare").c_str(), kRecLen, &pk, ISINOUT + ISEXCLLOCK);
  ASSERT_GE(b, 0);
  isclose(b);
  isam_test::WriteAll(dir_ + "/Other.hst", {'x'});
  ASSERT_EQ(isrename((dir_ + "/Bare").c_str(), (dir_ + "/Other").c_str()), 0);
  EXPECT_FALSE(std::ifstream(dir_ + "/Other.hst").good());
  ASSERT_EQ(iserase(moved.c_str()), 0);
  EXPECT_FALSE(std::ifstream(moved + ".hst").good());
}

TEST_F(Annex, WithoutTheLogWrittenAtOnce) {
  isclose(fd_);
  setenv("ISAMSYNC", "off", 1);
  fd_ = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
  ASSERT_GE(fd_, 0);
  ASSERT_EQ(Append("plain"), 0);
  ASSERT_EQ(isannexcommit(fd_), 0);
  EXPECT_FALSE(std::ifstream(base_ + ".log").good());
  EXPECT_EQ(isam_test::ReadAll(base_ + ".hst"), std::vector<uint8_t>({'p', 'l', 'a', 'i', 'n'}));
}

// Several processes appending at once: each call's bytes lie where the
// call said, whole, one after another.
TEST_F(Annex, SeveralProcessesAppendWithoutOverlap) {
  isclose(fd_);
  constexpr int kChildren = 4, kCalls = 40, kChunk = 24;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; ++c) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      int fd = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
      if (fd < 0) _exit(2);
      for (int i = 0; i < kCalls; ++i) {
        char chunk[kChunk + 1];
        std::snprintf(chunk, sizeof chunk, "child %d call %04d .....;", c, i);
        Rec r(uint32_t(c * 1000 + i), "Piano", 1);
        if (isannexappend(fd, chunk, kChunk) != 0) _exit(3);
        if ((i % 3 == 0 ? isannexcommit(fd) : iswrite(fd, r.b)) != 0) _exit(4);
        int64_t at = isannexlastoffset(fd);
        char line[64];
        int n = std::snprintf(line, sizeof line, "%lld %s\n", static_cast<long long>(at), chunk);
        if (write(fds[1], line, size_t(n)) != n) _exit(5);
      }
      isclose(fd);
      _exit(0);
    }
    kids.push_back(pid);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  for (pid_t k : kids) {
    int status = 0;
    waitpid(k, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  int fd = isopen(base_.c_str(), ISINPUT + ISAUTOLOCK);
  ASSERT_GE(fd, 0);
  std::string annex = ReadAnnex(fd);
  isclose(fd);
  EXPECT_EQ(annex.size(), size_t(kChildren * kCalls * kChunk));
  size_t lines = 0;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end - at);
    at = end + 1;
    size_t sp = line.find(' ');
    long long off = std::atoll(line.substr(0, sp).c_str());
    std::string chunk = line.substr(sp + 1);
    ASSERT_LE(size_t(off) + kChunk, annex.size());
    EXPECT_EQ(annex.substr(size_t(off), kChunk), chunk);
    ++lines;
  }
  EXPECT_EQ(lines, size_t(kChildren * kCalls));
}

// ---- power cuts ----

const std::string kBase = "/m/DadoZado";

struct Cut {
  std::shared_ptr<MemFs> fs;
  size_t returned;
  bool inCall;
};

// One changing call carrying bytes (a rewrite's read first: a reading call
// carries nothing, and what is staged waits for the next changing call).
bool CarryingCall(int fd, const Step& s, bool alone, const std::string& bytes) {
  Rec r = s.rec;
  if (s.kind == 1 && !alone) {
    Rec k = s.rec;
    if (isread(fd, k.b, ISEQUAL) != 0) return false;
  }
  if (isannexappend(fd, bytes.data(), int(bytes.size())) != 0) return false;
  if (alone) return isannexcommit(fd) == 0;
  if (s.kind == 0) return iswrite(fd, r.b) == 0;
  if (s.kind == 2) return isdelete(fd, r.b) == 0;
  return isrewcurr(fd, r.b) == 0;
}

class AnnexPowerCut : public ::testing::Test {
 protected:
  void TearDown() override {
    isam_detail::SetIo(nullptr);
    isam_detail::AnnexOutsideLogForTest(false);
    isam_detail::SetLogCheckpointForTest(2 << 20);
  }

  // Random changing calls, each carrying bytes of its own (every fourth an
  // annex commit alone, one of them longer than an image), cut before every
  // call of the file system and inside every durable write. Returns the
  // images whose records and annex are not those of one prefix of the
  // calls that holds every call that had returned.
  size_t Run(uint32_t seed, int calls, int mode, size_t* images, bool report = true) {
    MemFs fs;
    isam_detail::SetIo(&fs);
    EXPECT_TRUE(CreatePair(kBase));
    FaultyIo io(fs);
    isam_detail::SetIo(&io);
    std::mt19937 rng(seed);
    std::vector<Model> states(1);
    std::vector<std::string> annexes(1);
    std::vector<Cut> cuts;
    size_t returned = 0;
    bool inCall = false;
    std::function<void(uint64_t, IoKind)> hook = [&](uint64_t, IoKind) {
      cuts.push_back({std::shared_ptr<MemFs>(fs.CrashKeepingNothing()), returned, inCall});
      cuts.push_back({std::shared_ptr<MemFs>(fs.Crash(rng)), returned, inCall});
    };
    std::function<void()> during = [&] { hook(0, IoKind::PWriteDurable); };
    io.OnCall(&hook);
    fs.DuringDurableWrites(&during);
    int fd = isopen(kBase.c_str(), mode);
    EXPECT_GE(fd, 0);
    Model m;
    std::string annex;
    std::mt19937 steps(seed * 3 + 1);
    for (int i = 0; i < calls; ++i) {
      Step s = NextStep(steps, uint32_t(i + 1), 30);
      std::string bytes = "call " + std::to_string(i) + ";";
      if (i == calls / 2) bytes.append(70000, char('0' + i % 10));
      bool alone = i % 4 == 3;
      inCall = true;
      bool ok = CarryingCall(fd, s, alone, bytes);
      inCall = false;
      if (ok) {
        if (!alone) ApplyToModel(s, m);
        annex += bytes;
      }
      states.push_back(m);
      annexes.push_back(annex);
      ++returned;
    }
    isclose(fd);
    io.OnCall(nullptr);
    fs.DuringDurableWrites(nullptr);
    isam_detail::SetIo(nullptr);

    size_t bad = 0;
    for (const Cut& c : cuts) {
      isam_detail::SetIo(c.fs.get());
      int f = isopen(kBase.c_str(), ISINOUT + ISAUTOLOCK);
      std::string got = f >= 0 ? ReadAnnex(f) : "<no open>";
      if (f >= 0) isclose(f);
      std::optional<Model> recs = ReadBack(kBase);
      isam_detail::SetIo(nullptr);
      bool good = false;
      for (size_t k = c.returned; k <= c.returned + (c.inCall ? 1 : 0) && k < states.size(); ++k)
        good = good || (recs && *recs == states[k] && got == annexes[k]);
      if (!good && ++bad < 4 && report)
        ADD_FAILURE() << "after " << c.returned << (c.inCall ? "+" : "") << " calls: annex " << got.substr(0, 80)
                      << " (" << got.size() << " bytes; " << annexes[c.returned].size() << " expected), records "
                      << (recs ? Describe(*recs) : "unreadable");
    }
    *images = cuts.size();
    return bad;
  }
};

TEST_F(AnnexPowerCut, KeepsTheAnnexOfEveryCallThatReturned) {
  for (int mode : {ISINOUT + ISAUTOLOCK, ISINOUT + ISEXCLLOCK}) {
    SCOPED_TRACE(mode);
    size_t images = 0;
    EXPECT_EQ(Run(7, 16, mode, &images), 0u) << "of " << images << " images";
    EXPECT_GT(images, 100u);
  }
  // With checkpoints every few calls: the annex is synced with the pair
  // before the log forgets its records.
  isam_detail::SetLogCheckpointForTest(3000);
  size_t images = 0;
  EXPECT_EQ(Run(8, 24, ISINOUT + ISAUTOLOCK, &images), 0u) << "of " << images << " images";
}

// The negative control: the annex written in place but not in the calls'
// records is lost to power cuts after its calls had returned.
TEST_F(AnnexPowerCut, WithoutTheRecordsTheAnnexIsLost) {
  isam_detail::AnnexOutsideLogForTest(true);
  size_t images = 0;
  EXPECT_GT(Run(7, 16, ISINOUT + ISAUTOLOCK, &images, false), images / 20);
}

// ---- kills ----

// Children appending and changing records, killed at random moments; the
// annex afterwards is whole chunks, one per call that happened, every call
// reported done at the place it was told. held: the parent keeps the pair
// open, so a kill is mended by the next call's catch-up, not by a recovery.
std::string KillRounds(const std::string& base, int rounds, bool held, int* interrupted) {
  constexpr int kChunk = 20;
  std::mt19937 rng(held ? 77 : 78);
  int keep = held ? isopen(base.c_str(), ISINOUT + ISAUTOLOCK) : -1;
  std::map<long long, std::string> reported;  // where each call that answered was told its bytes lie
  auto chunkOf = [](int round, int i) {
    char chunk[kChunk + 1];
    std::snprintf(chunk, sizeof chunk, "r%05d c%02d ........;", round, i);
    return std::string(chunk, kChunk);
  };
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      int fd = isopen(base.c_str(), ISINOUT + ISAUTOLOCK);
      if (fd < 0) _exit(2);
      std::mt19937 steps{uint32_t(round)};
      for (int i = 0; i < 30; ++i) {
        std::string chunk = chunkOf(round, i);
        Step s = NextStep(steps, uint32_t(i), 40);
        bool ok = CarryingCall(fd, s, i % 5 == 4, chunk);
        long long at = ok ? isannexlastoffset(fd) : -1;
        if (write(fds[1], &at, sizeof at) != sizeof at) _exit(4);
      }
      isclose(fd);
      _exit(0);
    }
    close(fds[1]);
    std::vector<long long> answers;
    long long at = 0;
    size_t wait = rng() % 30;
    while (answers.size() < wait && read(fds[0], &at, sizeof at) == sizeof at) answers.push_back(at);
    usleep(useconds_t(rng() % 1000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    while (read(fds[0], &at, sizeof at) == sizeof at) answers.push_back(at);
    close(fds[0]);
    if (answers.size() < 30) ++*interrupted;
    for (size_t i = 0; i < answers.size(); ++i)
      if (answers[i] >= 0) reported[answers[i]] = chunkOf(round, int(i));
  }
  int fd = isopen(base.c_str(), ISINOUT + ISAUTOLOCK);
  if (fd < 0) return "does not open: " + std::to_string(iserrno);
  std::string annex = ReadAnnex(fd);
  isclose(fd);
  if (keep >= 0) isclose(keep);
  if (annex.size() % kChunk != 0) return "the annex is not whole chunks: " + std::to_string(annex.size());
  for (size_t at = 0; at < annex.size(); at += kChunk) {
    std::string c = annex.substr(at, kChunk);
    if (c[0] != 'r' || c[kChunk - 1] != ';' || c.find(" ........;") != 10) return "a torn chunk at " + std::to_string(at);
  }
  for (auto& [at, chunk] : reported)
    if (annex.compare(size_t(at), kChunk, chunk) != 0) return "a call shown as done lost its bytes at " + std::to_string(at);
  if (reported.size() < size_t(rounds)) return "too few calls answered to tell";
  return "";
}

class AnnexKills : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ASSERT_TRUE(CreatePair(base_));
  }
};

TEST_F(AnnexKills, LeaveWholeChunksOfTheCallsThatHappened) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held);
    int interrupted = 0;
    EXPECT_EQ(KillRounds(base_, 60, held, &interrupted), "");
    EXPECT_GT(interrupted, 30);
  }
}

}  // namespace
