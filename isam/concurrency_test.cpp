// Several processes on one pair: shared opens with per-call locks, exclusive
// opens refused while others have the pair.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "isam/isam_io.h"
#include "isam/testing/io_doubles.h"
#include "isam/testing/test_deadline.h"
#include "isam/test_util.h"

using namespace isam_test;

namespace {

// In a child process: writes the record, and ends the process (status 0)
// on the first write in place after the record's durable write to the log,
// as a kill between the two would.
void WriteAndDieAfterItsLogSync(int f, Rec r) {
  isam_detail::FaultyIo io(isam_detail::PosixIo());
  bool synced = false;
  std::function<void(uint64_t, isam_detail::IoKind)> hook = [&](uint64_t, isam_detail::IoKind k) {
    if (k == isam_detail::IoKind::PWriteDurable) synced = true;
    else if (synced && k == isam_detail::IoKind::PWrite) _exit(0);
  };
  io.OnCall(&hook);
  isam_detail::SetIo(&io);
  iswrite(f, r.b);
  isam_detail::SetIo(nullptr);
}

class Processes : public TempDir {
 protected:
  // Runs body in a child process; returns its pid. The body's result is the exit status.
  template <typename F>
  pid_t Spawn(F body) {
    std::fflush(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      ChildOfTheTest(parent);
      _exit(body());
    }
    return pid;
  }
  // These tests wait for locks other processes hold: a wait that does not
  // give up, or a child that never answers, fails the test here (each takes
  // about a second under AddressSanitizer).
  Deadline deadline_{std::chrono::seconds(15)};
  // A new patch file in place of the last case's.
  int CreateAfresh() {
    iserase(base_.c_str());
    return CreatePatchFile();
  }
  int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// Pairs made in this scope have no redo log (ISAMSYNC=off): their reading
// calls may run without the call lock on what the process has cached.
struct WithoutLog {
  explicit WithoutLog(bool on = true) : on_(on) {
    if (on_) setenv("ISAMSYNC", "off", 1);
  }
  ~WithoutLog() {
    if (on_) unsetenv("ISAMSYNC");
  }
  bool on_;
};

// Retries a call that another process's record lock refused.
template <typename F>
int Retry(F call) {
  for (int i = 0; i < 100000; ++i) {
    int rc = call();
    if (rc == 0 || iserrno != kIsamLocked) return rc;
    sched_yield();
  }
  return -1;
}

struct Expected {
  std::map<uint32_t, Rec> recs;
};

// One writer: writes, reads back, rewrites and deletes its own records while
// scanning everything.
int Writer(const std::string& base, uint32_t who, int start_fd) {
  char go;
  if (read(start_fd, &go, 1) != 1) return 90;
  int fd = isopen(base.c_str(), ISINOUT + ISAUTOLOCK);
  if (fd < 0) return 91;
  std::mt19937 rng(who);
  std::map<uint32_t, Rec> mine;
  static const char* names[] = {"Piano", "Organ", "Bass"};
  for (uint32_t i = 0; i < 400; ++i) {
    Rec r((who << 16) | i, names[rng() % 3], "new");
    if (Retry([&] { return iswrite(fd, r.b); }) != 0) return fprintf(stderr, "write %d\n", iserrno), 1;
    mine[r.tone()] = r;
    if (i % 5 == 0) {
      Rec k(r.tone(), "");
      if (Retry([&] { return isread(fd, k.b, ISEQUAL); }) != 0 || !(k == r)) return 2;
    }
    if (i % 7 == 3) {
      auto it = mine.begin();
      std::advance(it, long(rng() % mine.size()));
      Rec k(it->first, "");
      if (Retry([&] { return isread(fd, k.b, ISEQUAL); }) != 0) return fprintf(stderr, "reread %d\n", iserrno), 3;
      Rec nr(it->first, names[rng() % 3], "rewritten");
      if (Retry([&] { return isrewcurr(fd, nr.b); }) != 0) return fprintf(stderr, "rewrite %d\n", iserrno), 4;
      it->second = nr;
    }
    if (i % 11 == 5) {
      auto it = mine.begin();
      std::advance(it, long(rng() % mine.size()));
      Rec k = it->second;
      if (Retry([&] { return isdelete(fd, k.b); }) != 0) return fprintf(stderr, "delete %d\n", iserrno), 5;
      mine.erase(it);
    }
    if (i % 13 == 0) {
      keydesc ik = InstrumentKey();
      Rec k;
      if (isstart(fd, &ik, 0, k.b, ISFIRST) != 0) return 6;
      for (int s = 0; s < 30; ++s) {
        int rc = Retry([&] { return isread(fd, k.b, ISNEXT); });
        if (rc != 0 && iserrno == kIsamEndOfFile) break;
        if (rc != 0) return fprintf(stderr, "scan %d\n", iserrno), 7;
      }
      keydesc pk = PrimaryKey();
      if (isstart(fd, &pk, 0, k.b, ISFIRST) != 0) return 9;
    }
  }
  if (isclose(fd) != 0) return 8;
  // What this writer left, for the parent to check.
  std::string out = base + ".w" + std::to_string(who);
  FILE* f = fopen(out.c_str(), "wb");
  for (auto& [t, r] : mine) fwrite(r.b, 1, kRecLen, f);
  fclose(f);
  return 0;
}

TEST_F(Processes, TwoWritersAtOnceLoseNothing) {
 for (bool log : {true, false}) {
  SCOPED_TRACE(log ? "with the log" : "without a log");
  WithoutLog noLog(!log);
  int fd = CreateAfresh();
  ASSERT_EQ(isclose(fd), 0);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t a = Spawn([&] { return Writer(base_, 1, go[0]); });
  pid_t b = Spawn([&] { return Writer(base_, 2, go[0]); });
  ASSERT_EQ(write(go[1], "gg", 2), 2);
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);
  close(go[0]);
  close(go[1]);

  std::map<uint32_t, Rec> want;
  for (int who : {1, 2}) {
    auto bytes = ReadAll(base_ + ".w" + std::to_string(who));
    ASSERT_EQ(bytes.size() % kRecLen, 0u);
    for (size_t off = 0; off < bytes.size(); off += kRecLen) {
      Rec r;
      std::memcpy(r.b, bytes.data() + off, kRecLen);
      want[r.tone()] = r;
    }
  }
  ASSERT_GT(want.size(), 600u);
  fd = Open();
  ASSERT_GE(fd, 0);
  dictinfo di{};
  ASSERT_EQ(isindexinfo(fd, &di, 0), 0);
  EXPECT_EQ(size_t(di.nrecords), want.size());
  Rec got;
  auto it = want.begin();
  while (isread(fd, got.b, ISNEXT) == 0) {
    ASSERT_NE(it, want.end());
    EXPECT_TRUE(got == it->second) << got.tone();
    ++it;
  }
  EXPECT_EQ(iserrno, kIsamEndOfFile);
  EXPECT_EQ(it, want.end());
  keydesc ik = InstrumentKey();
  ASSERT_EQ(isstart(fd, &ik, 0, got.b, ISFIRST), 0);
  size_t n = 0;
  std::string prev;
  while (isread(fd, got.b, ISNEXT) == 0) {
    EXPECT_LE(prev, got.instrument());
    prev = got.instrument();
    EXPECT_TRUE(want.count(got.tone()) && want[got.tone()] == got);
    ++n;
  }
  EXPECT_EQ(n, want.size());
  ASSERT_EQ(isclose(fd), 0);
 }
}

TEST_F(Processes, ExclusiveOpensExcludeOthers) {
  int fd = CreatePatchFile();  // held exclusively
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  // Another process cannot open the pair at all while it is held exclusively.
  pid_t c = Spawn([&] {
    int f = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
    return f == -1 && iserrno == kIsamFileInUse ? 0 : 1;
  });
  EXPECT_EQ(Wait(c), 0);
  ASSERT_EQ(isclose(fd), 0);

  // A shared open elsewhere keeps an exclusive open out, even after this
  // process opens and closes the index file on its own.
  pid_t holder = Spawn([&] {
    for (int i = 0; i < 64; ++i) isclose(i);
    int f = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
    char x = f >= 0 ? 'y' : 'n';
    if (write(ready[1], &x, 1) != 1) return 2;
    if (read(done[0], &x, 1) != 1) return 3;
    return isclose(f) == 0 ? 0 : 4;
  });
  char x = 0;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  ASSERT_EQ(x, 'y');
  int shared = Open();
  ASSERT_GE(shared, 0) << iserrno;
  int raw = open(idx().c_str(), O_RDWR);
  ASSERT_GE(raw, 0);
  close(raw);
  EXPECT_EQ(Open(ISINOUT + ISEXCLLOCK), -1);
  EXPECT_EQ(iserrno, kIsamFileInUse);
  pid_t excl = Spawn([&] {
    int f = isopen(base_.c_str(), ISINOUT + ISEXCLLOCK);
    return f == -1 && iserrno == kIsamFileInUse ? 0 : 1;
  });
  EXPECT_EQ(Wait(excl), 0);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  EXPECT_EQ(Wait(holder), 0);
  ASSERT_EQ(isclose(shared), 0);
  pid_t excl2 = Spawn([&] {
    int f = isopen(base_.c_str(), ISINOUT + ISEXCLLOCK);
    return f >= 0 ? 0 : 1;
  });
  EXPECT_EQ(Wait(excl2), 0);
  for (int p : {ready[0], ready[1], done[0], done[1]}) close(p);
}

// A record read in ISAUTOLOCK is locked until the reader's next call, or
// until it says it lets the record go (isrelease).
TEST_F(Processes, ReadRecordsAreLockedUntilTheNextCall) {
 for (int round = 0; round < 4; ++round) {
  bool log = round < 2, release = round % 2 == 1;
  SCOPED_TRACE(std::string(log ? "with the log" : "without a log") + (release ? ", isrelease" : ", isindexinfo"));
  WithoutLog noLog(!log);
  int fd = CreateAfresh();
  Rec r(1, "Piano");
  ASSERT_EQ(iswrite(fd, r.b), 0);
  ASSERT_EQ(isclose(fd), 0);
  fd = Open();
  Rec k(1, "");
  ASSERT_EQ(isread(fd, k.b, ISEQUAL), 0);
  pid_t c = Spawn([&] {
    for (int i = 0; i < 64; ++i) isclose(i);
    int f = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
    Rec kk(1, "");
    if (isread(f, kk.b, ISEQUAL) != 0) return 1;  // reading it is fine
    Rec nr(1, "Organ");
    if (isrewcurr(f, nr.b) != -1 || iserrno != kIsamLocked) return 2;
    if (isdelete(f, nr.b) != -1 || iserrno != kIsamLocked) return 3;
    return 0;
  });
  EXPECT_EQ(Wait(c), 0);
  ASSERT_EQ(isread(fd, k.b, ISCURR), 0);  // read again: still locked
  EXPECT_EQ(Wait(Spawn([&] {
              for (int i = 0; i < 64; ++i) isclose(i);
              int f = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
              Rec kk(1, "");
              return isdelete(f, kk.b) == -1 && iserrno == kIsamLocked ? 0 : 1;
            })),
            0);
  if (release) {
    ASSERT_EQ(isrelease(fd), 0);
  } else {
    dictinfo di{};
    ASSERT_EQ(isindexinfo(fd, &di, 0), 0);  // the next call lets it go
  }
  pid_t c2 = Spawn([&] {
    for (int i = 0; i < 64; ++i) isclose(i);
    int f = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
    Rec kk(1, "");
    return isdelete(f, kk.b) == 0 ? 0 : 1;
  });
  EXPECT_EQ(Wait(c2), 0);
  // This process sees the other's change.
  Rec k2(1, "");
  EXPECT_EQ(isread(fd, k2.b, ISEQUAL), -1);
  EXPECT_EQ(iserrno, kIsamNoRecord);
  ASSERT_EQ(isclose(fd), 0);
 }
}

// Two descriptors of this process that read the same record both hold it:
// neither the next call nor a change through one lets the other's lock go.
TEST_F(Processes, ARecordReadThroughTwoDescriptorsStaysLocked) {
 for (bool log : {true, false}) {
  SCOPED_TRACE(log ? "with the log" : "without a log");
  WithoutLog noLog(!log);
  int fd = CreateAfresh();
  Rec r(1, "Piano");
  ASSERT_EQ(iswrite(fd, r.b), 0);
  ASSERT_EQ(isclose(fd), 0);
  int a = Open(), b = Open();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  auto otherProcessIsRefused = [&] {
    return Wait(Spawn([&] {
      for (int i = 0; i < 64; ++i) isclose(i);
      int f = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
      Rec k(1, "");
      if (isread(f, k.b, ISEQUAL) != 0) return 1;
      Rec nr(1, "Organ");
      return isrewcurr(f, nr.b) == -1 && iserrno == kIsamLocked ? 0 : 2;
    }));
  };
  Rec k(1, "");
  ASSERT_EQ(isread(a, k.b, ISEQUAL), 0);
  ASSERT_EQ(isread(b, k.b, ISEQUAL), 0);
  dictinfo di{};
  ASSERT_EQ(isindexinfo(b, &di, 0), 0);
  EXPECT_EQ(otherProcessIsRefused(), 0);
  ASSERT_EQ(isread(b, k.b, ISEQUAL), 0);
  Rec nr(1, "Bass");
  ASSERT_EQ(isrewcurr(b, nr.b), 0);
  EXPECT_EQ(otherProcessIsRefused(), 0);
  ASSERT_EQ(isindexinfo(a, &di, 0), 0);  // the last holder lets it go
  EXPECT_EQ(otherProcessIsRefused(), 2);
  ASSERT_EQ(isclose(a), 0);
  ASSERT_EQ(isclose(b), 0);
 }
}

}  // namespace

namespace isam_detail {
void SetLockWaitForTest(int ms);
void SetLogCheckpointForTest(long bytes);
}

namespace {

int hookCalls = 0;
void CountingHook() { ++hookCalls; }

// A call lock that another process never lets go is waited for only a
// while: the call fails with 107, and the program's hook runs meanwhile.
TEST_F(Processes, AHeldCallLockIsWaitedForOnlyAWhile) {
  int fd = CreatePatchFile();
  ASSERT_EQ(isclose(fd), 0);
  fd = Open();
  ASSERT_GE(fd, 0);
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  // The holder takes the whole call-lock range as a changing call would.
  pid_t holder = Spawn([&] {
    int f = ::open(idx().c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0x3FF00000;
    fl.l_len = 65536;
    if (fcntl(f, F_OFD_SETLK, &fl) != 0) return 1;
    char c = 1;
    if (write(ready[1], &c, 1) != 1) return 2;
    return read(done[0], &c, 1) == 1 ? 0 : 3;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  isam_detail::SetLockWaitForTest(200);
  issetwaithook(CountingHook);
  hookCalls = 0;
  Rec r(1, "Piano");
  EXPECT_EQ(iswrite(fd, r.b), -1);
  EXPECT_EQ(iserrno, kIsamLocked);
  Rec k(1, "");
  EXPECT_EQ(isread(fd, k.b, ISEQUAL), -1);
  EXPECT_EQ(iserrno, kIsamLocked);
  pid_t opener = Spawn([&] {  // a first open in another process waits as well
    for (int i = 0; i < 64; ++i) isclose(i);
    int f = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
    return f == -1 && iserrno == kIsamLocked ? 0 : 1;
  });
  EXPECT_EQ(Wait(opener), 0);
  EXPECT_GT(hookCalls, 2);
  ASSERT_EQ(write(done[1], &c, 1), 1);
  EXPECT_EQ(Wait(holder), 0);
  EXPECT_EQ(iswrite(fd, r.b), 0);  // once it is let go the call goes through
  issetwaithook(nullptr);
  isam_detail::SetLockWaitForTest(3000);
  for (int p : {ready[0], ready[1], done[0], done[1]}) close(p);
}

// A process that runs its calls back to back lets the call lock go and
// takes it again at once; another process's call waiting for it must still
// get its turn within its wait. Each call of the busy process is made to
// hold the lock for 5 ms (its durable write or its reads sleep first), so
// that a waiter that only looked now and then would find the lock free in
// almost none of its tries and fail with 107 (as every case did before the
// waiter's turn: the test's negative control).
struct BusyCase {
  const char* name;
  bool busyWrites;  // the busy process writes; else it reads the same record
  const char* call;  // what the waiting process does: open, read, write, copy
};

class BackToBack : public Processes, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BackToBack, AWaitingCallGetsItsTurn) {
  const BusyCase& bc = GetParam();
  int fd = CreatePatchFile();
  ASSERT_EQ(isclose(fd), 0);
  fd = Open();
  ASSERT_GE(fd, 0);
  Rec first(1, "Piano");
  ASSERT_EQ(iswrite(fd, first.b), 0);
  ASSERT_EQ(isclose(fd), 0);
  // Told through shared memory, not a system call between the busy calls.
  auto* stop = static_cast<std::atomic<int>*>(
      mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(stop, MAP_FAILED);
  new (stop) std::atomic<int>(0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t busy = Spawn([&] {
    int f = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
    if (f < 0) return 1;
    isam_detail::FaultyIo io(isam_detail::PosixIo());
    isam_detail::IoKind slow = bc.busyWrites ? isam_detail::IoKind::PWriteDurable : isam_detail::IoKind::PRead;
    std::function<void(uint64_t, isam_detail::IoKind)> hook = [&](uint64_t, isam_detail::IoKind k) {
      if (k != slow) return;
      struct timespec ts {0, 5 * 1000000L};
      nanosleep(&ts, nullptr);
    };
    io.OnCall(&hook);
    isam_detail::SetIo(&io);
    int rc = 0;
    // At most 8 s of calls: longer than any wait of the other process.
    for (uint32_t i = 0; i < 1600 && stop->load() == 0 && rc == 0; ++i) {
      if (bc.busyWrites) {
        Rec r(100 + i, "Organ");
        if (iswrite(f, r.b) != 0) rc = 10 + (iserrno == kIsamLocked);
      } else {
        Rec k(1, "");
        if (isread(f, k.b, ISEQUAL) != 0) rc = 20 + (iserrno == kIsamLocked);
      }
      if (i == 3) {
        char c = 1;
        if (write(ready[1], &c, 1) != 1) rc = 2;
      }
    }
    isam_detail::SetIo(nullptr);
    return rc;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // The waiting process: its open, then its call, each may wait 0.5 s.
  pid_t waiter = Spawn([&] {
    isam_detail::SetLockWaitForTest(500);
    int f = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
    if (f < 0) return iserrno == kIsamLocked ? 3 : 4;
    std::string call = bc.call;
    int rc = 0;
    if (call == "read") {
      Rec k(1, "");
      rc = isread(f, k.b, ISEQUAL);
    } else if (call == "write") {
      Rec r(99, "Bass");
      rc = iswrite(f, r.b);
    } else if (call == "copy") {
      rc = iscopy(f, (dir_ + "/Copy").c_str());
    }
    if (rc != 0) return iserrno == kIsamLocked ? 5 : 6;
    return isclose(f) == 0 ? 0 : 7;
  });
  // 0: through; 3 or 5: refused as locked (its open or its call); others: failed otherwise.
  EXPECT_EQ(Wait(waiter), 0);
  stop->store(1);
  EXPECT_EQ(Wait(busy), 0) << "the busy process's own calls get their turns back";
  munmap(stop, sizeof(std::atomic<int>));
  close(ready[0]);
  close(ready[1]);
}

INSTANTIATE_TEST_SUITE_P(
    CallLock, BackToBack,
    ::testing::Values(BusyCase{"WritesThenOpen", true, "open"}, BusyCase{"WritesThenRead", true, "read"},
                      BusyCase{"WritesThenWrite", true, "write"}, BusyCase{"WritesThenCopy", true, "copy"},
                      BusyCase{"ReadsThenWrite", false, "write"}, BusyCase{"ReadsThenCopy", false, "copy"}),
    [](const ::testing::TestParamInfo<BusyCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A process that dies between syncing its record and writing it in place,
// while another has the pair open: the other's next call applies it.
TEST_F(Processes, AWriterKilledAfterItsLogSyncIsAppliedByTheOthers) {
  int fd = CreatePatchFile();
  ASSERT_EQ(isclose(fd), 0);
  fd = Open();
  ASSERT_GE(fd, 0);
  Rec mine(1, "Piano");
  ASSERT_EQ(iswrite(fd, mine.b), 0);
  pid_t child = Spawn([&] {
    for (int i = 0; i < 64; ++i) isclose(i);
    int f = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
    if (f < 0) return 1;
    WriteAndDieAfterItsLogSync(f, Rec(2, "Organ"));
    return 2;
  });
  EXPECT_EQ(Wait(child), 0);
  Rec k(2, "");
  ASSERT_EQ(isread(fd, k.b, ISEQUAL), 0) << iserrno;
  EXPECT_EQ(k.instrument(), "Organ");
  Rec again(3, "Bass");
  ASSERT_EQ(iswrite(fd, again.b), 0);
  ASSERT_EQ(isclose(fd), 0);
  struct stat st {};
  EXPECT_NE(stat((base_ + ".log").c_str(), &st), 0) << "a pair closed cleanly has no log";
  fd = Open();
  dictinfo di{};
  ASSERT_EQ(isindexinfo(fd, &di, 0), 0);
  EXPECT_EQ(di.nrecords, 3);
}

// Another process empties the log (a checkpoint, new salt) and then dies
// after syncing a record of the new log: the records this process knew
// lie where the new log's are now, and its next call must still find the
// dead one's record (and append its own to the new log, not the old one).
TEST_F(Processes, ARecordLoggedAfterAnotherProcessCheckpointedIsApplied) {
  int fd = CreatePatchFile();
  ASSERT_EQ(isclose(fd), 0);
  fd = Open();
  ASSERT_GE(fd, 0);
  for (uint32_t i = 1; i <= 4; ++i) {
    Rec r(i, "Piano");
    ASSERT_EQ(iswrite(fd, r.b), 0);
  }
  pid_t child = Spawn([&] {
    for (int i = 0; i < 64; ++i) isclose(i);
    int f = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
    if (f < 0) return 1;
    isam_detail::SetLogCheckpointForTest(1);  // its first call checkpoints after its record
    Rec a(10, "Organ");
    if (iswrite(f, a.b) != 0) return 3;
    isam_detail::SetLogCheckpointForTest(2 << 20);
    WriteAndDieAfterItsLogSync(f, Rec(11, "Organ"));
    return 2;
  });
  ASSERT_EQ(Wait(child), 0);
  Rec k(11, "");
  ASSERT_EQ(isread(fd, k.b, ISEQUAL), 0) << iserrno;
  EXPECT_EQ(k.instrument(), "Organ");
  Rec mine(5, "Bass");
  ASSERT_EQ(iswrite(fd, mine.b), 0);
  // A power cut now: the open after it replays the new log and must find
  // this process's last record there.
  std::string folder = base_.substr(0, base_.rfind('/') + 1);
  for (const char* ext : {".idx", ".dat", ".log"}) {
    std::filesystem::copy_file(base_ + ext, folder + "Cut" + ext);
  }
  ASSERT_EQ(isclose(fd), 0);
  fd = isopen((folder + "Cut").c_str(), ISINOUT + ISAUTOLOCK);
  ASSERT_GE(fd, 0) << iserrno;
  dictinfo di{};
  ASSERT_EQ(isindexinfo(fd, &di, 0), 0);
  EXPECT_EQ(di.nrecords, 7);
  Rec last(5, "");
  EXPECT_EQ(isread(fd, last.b, ISEQUAL), 0) << iserrno;
  ASSERT_EQ(isclose(fd), 0);
}

// A process that held the pair exclusively and died before closing it: its
// calls' blocks were still in its memory, so the log alone brings them back
// at the next open (removed, the calls are lost: the negative control).
TEST_F(Processes, AnExclusiveWriterKilledBeforeClosingLosesNoCall) {
  for (bool dropLog : {false, true}) {
    SCOPED_TRACE(dropLog ? "log removed" : "log kept");
    int fd = CreatePatchFile();
    ASSERT_EQ(isclose(fd), 0);
    pid_t child = Spawn([&] {
      int f = isopen(base_.c_str(), ISINOUT + ISEXCLLOCK);
      if (f < 0) return 1;
      for (uint32_t i = 0; i < 60; ++i) {
        Rec r(i, i % 2 ? "Organ" : "Piano");
        if (iswrite(f, r.b) != 0) return 2;
      }
      Rec k(7, "");
      if (isdelete(f, k.b) != 0) return 3;
      kill(getpid(), SIGKILL);
      return 4;
    });
    ASSERT_EQ(Wait(child), 128 + SIGKILL);
    if (dropLog) {
      ASSERT_EQ(unlink((base_ + ".log").c_str()), 0);
    }
    fd = Open();
    ASSERT_GE(fd, 0) << iserrno;
    int found = 0;
    Rec r;
    while (isread(fd, r.b, ISNEXT) == 0) found += r.tone() != 7 ? 1 : 100;
    if (dropLog) EXPECT_NE(found, 59);
    else EXPECT_EQ(found, 59);
    ASSERT_EQ(isclose(fd), 0);
    ASSERT_EQ(iserase(base_.c_str()), 0);
  }
}

// A copy taken while a killed writer's call is only in the log holds that
// call; the same files copied as they lie on disk do not.
TEST_F(Processes, ACopyHoldsWhatAKilledWriterLeftInTheLog) {
  int fd = CreatePatchFile();
  ASSERT_EQ(isclose(fd), 0);
  fd = Open();
  ASSERT_GE(fd, 0);
  Rec mine(1, "Piano");
  ASSERT_EQ(iswrite(fd, mine.b), 0);
  pid_t child = Spawn([&] {
    for (int i = 0; i < 64; ++i) isclose(i);
    int f = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
    if (f < 0) return 1;
    WriteAndDieAfterItsLogSync(f, Rec(2, "Organ"));
    return 2;
  });
  ASSERT_EQ(Wait(child), 0);
  auto found = [](const std::string& base, int key) {
    int f = isopen(base.c_str(), ISINPUT + ISAUTOLOCK);
    if (f < 0) return -1;
    Rec k(key, "");
    int rc = isread(f, k.b, ISEQUAL) == 0 ? 1 : 0;
    isclose(f);
    return rc;
  };
  std::string folder = base_.substr(0, base_.rfind('/') + 1);
  std::string raw = folder + "Raw", copy = folder + "Copy";
  for (const char* ext : {".idx", ".dat"})
    std::filesystem::copy_file(base_ + ext, raw + ext);
  EXPECT_EQ(found(raw, 2), 0) << "the files alone lack the logged call";
  ASSERT_EQ(iscopy(fd, copy.c_str()), 0) << iserrno;
  EXPECT_EQ(iscopy(fd, copy.c_str()), -1);
  EXPECT_EQ(iserrno, EEXIST);
  ASSERT_EQ(isclose(fd), 0);
  struct stat st {};
  EXPECT_NE(stat((copy + ".log").c_str(), &st), 0);
  EXPECT_EQ(found(copy, 1), 1);
  EXPECT_EQ(found(copy, 2), 1);
}

// Refuses to open anything but the backup folder's files for writing, as a
// library the user may not write (EACCES) or a read-only mount (EROFS) would.
struct ReadOnly : isam_detail::FaultyIo {
  ReadOnly(isam_detail::FileIo& inner, int refusal) : FaultyIo(inner), refusal_(refusal) {}
  int Open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_ACCMODE) != O_RDONLY && std::strncmp(path, "/b/", 3) != 0) {
      errno = refusal_;
      return -1;
    }
    return FaultyIo::Open(path, flags, mode);
  }
  int refusal_;
};

class ReadOnlyOpen : public ::testing::TestWithParam<int> {};

// A reader that cannot write sees a pending log's calls without applying
// them, and its copy of the pair holds them too.
TEST_P(ReadOnlyOpen, SeesThePendingLogWithoutWriting) {
  isam_detail::MemFs fs;
  isam_detail::SetIo(&fs);
  keydesc pk = PrimaryKey();
  int fd = isbuild("/m/DadoZado", kRecLen, &pk, ISINOUT + ISEXCLLOCK);
  ASSERT_GE(fd, 0);
  for (uint32_t i = 0; i < 20; ++i) {
    Rec r(i, "Piano");
    ASSERT_EQ(iswrite(fd, r.b), 0);
  }
  // A power cut before the pair was closed: only the log has the records.
  std::unique_ptr<isam_detail::MemFs> cut = fs.CrashKeepingNothing();
  isclose(fd);
  std::vector<uint8_t> idx0, dat0, log0, idx1, dat1, log1;
  ASSERT_TRUE(cut->Get("/m/DadoZado.idx", idx0) && cut->Get("/m/DadoZado.dat", dat0) &&
              cut->Get("/m/DadoZado.log", log0));
  ReadOnly ro(*cut, GetParam());
  isam_detail::SetIo(&ro);
  EXPECT_EQ(isopen("/m/DadoZado", ISINOUT + ISAUTOLOCK), -1) << "a pair that cannot be written";
  EXPECT_EQ(iserrno, GetParam());
  fd = isopen("/m/DadoZado", ISINPUT + ISAUTOLOCK);
  ASSERT_GE(fd, 0) << iserrno;
  Rec r;
  int n = 0;
  while (isread(fd, r.b, ISNEXT) == 0) EXPECT_EQ(r.tone(), uint32_t(n++));
  EXPECT_EQ(n, 20);
  EXPECT_EQ(ro.Calls(isam_detail::IoKind::PWrite), 0u);
  EXPECT_EQ(ro.Calls(isam_detail::IoKind::PWriteDurable), 0u);
  ASSERT_EQ(iscopy(fd, "/b/DadoZado"), 0) << iserrno;
  EXPECT_EQ(isclose(fd), 0);
  isam_detail::SetIo(nullptr);
  ASSERT_TRUE(cut->Get("/m/DadoZado.idx", idx1) && cut->Get("/m/DadoZado.dat", dat1) &&
              cut->Get("/m/DadoZado.log", log1));
  EXPECT_EQ(idx0, idx1);
  EXPECT_EQ(dat0, dat1);
  EXPECT_EQ(log0, log1);
  // The copy is a pair of its own, without a log, holding every call.
  isam_detail::SetIo(cut.get());
  std::vector<uint8_t> none;
  EXPECT_FALSE(cut->Get("/b/DadoZado.log", none));
  fd = isopen("/b/DadoZado", ISINPUT + ISAUTOLOCK);
  ASSERT_GE(fd, 0) << iserrno;
  n = 0;
  while (isread(fd, r.b, ISNEXT) == 0) EXPECT_EQ(r.tone(), uint32_t(n++));
  EXPECT_EQ(n, 20);
  EXPECT_EQ(isclose(fd), 0);
  isam_detail::SetIo(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Refusals, ReadOnlyOpen, ::testing::Values(EACCES, EROFS),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == EACCES ? "NotWritable" : "ReadOnlyMount");
                         });

}  // namespace

namespace isam_detail {
void UncheckedUnlockedReadsForTest(bool on);
void EarlyChangeUnlockForTest(bool on);
void HeldReadsWithoutTurnsForTest(bool on);
void HeldReadCallsForTest(int calls);
}  // namespace isam_detail

namespace {

// Runs a child that opens the pair afresh and makes one change.
int ChangeElsewhere(const std::string& base, const std::function<int(int)>& change) {
  std::fflush(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    ChildOfTheTest(parent);
    for (int i = 0; i < 64; ++i) isclose(i);
    int f = isopen(base.c_str(), ISINOUT + ISAUTOLOCK);
    if (f < 0) _exit(90);
    int rc = change(f);
    _exit(rc == 0 && isclose(f) == 0 ? 0 : 91);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What this process's reads must give, from a model of the records and of
// the descriptor's place in the primary index.
struct ReadModel {
  enum Where { None, Before, On, After } where = Before;
  uint32_t cur = 0;
  std::map<uint32_t, Rec> recs;

  // Expected iserrno (0: found, with *out) for a read with mode, key for ISEQUAL.
  int Expect(int mode, uint32_t key, Rec* out) {
    auto found = [&](std::map<uint32_t, Rec>::iterator it) {
      where = On;
      cur = it->first;
      *out = it->second;
      return 0;
    };
    switch (mode) {
      case ISEQUAL: {
        auto it = recs.find(key);
        if (it == recs.end()) return where = None, kIsamNoRecord;
        return found(it);
      }
      case ISCURR:
        if (where != On || !recs.count(cur)) return kIsamNoCurrent;
        *out = recs[cur];
        return 0;
      case ISNEXT: {
        if (where == None) return kIsamNoCurrent;
        if (where == After) return kIsamEndOfFile;
        auto it = where == Before ? recs.begin() : recs.upper_bound(cur);
        if (it == recs.end()) return where = After, kIsamEndOfFile;
        return found(it);
      }
      case ISPREV: {
        if (where == None) return kIsamNoCurrent;
        if (where == Before) return kIsamEndOfFile;
        auto it = where == After ? recs.end() : recs.lower_bound(cur);
        if (it == recs.begin()) return where = Before, kIsamEndOfFile;
        return found(std::prev(it));
      }
    }
    return -1;
  }
};

// Another process changes the pair between this process's reads, which may
// go without their call lock: every read must give what the pair holds now
// (a rewritten record, a deleted one gone, an inserted one found, a scan's
// position found again). Trusting the cache without looking at the
// dictionary (the negative control) must give stale answers.
TEST_F(Processes, ReadsWithoutTheCallLockSeeEveryChangeOfAnotherProcess) {
  for (bool unchecked : {false, true}) {
    SCOPED_TRACE(unchecked ? "cache trusted unchecked" : "checked");
    WithoutLog noLog(true);
    int fd = CreateAfresh();
    ReadModel m;
    for (uint32_t t = 0; t < 80; t += 2) {
      Rec r(t, "Piano", "first");
      ASSERT_EQ(iswrite(fd, r.b), 0);
      m.recs[t] = r;
    }
    ASSERT_EQ(isclose(fd), 0);
    fd = Open();
    ASSERT_GE(fd, 0);
    isam_detail::UncheckedUnlockedReadsForTest(unchecked);
    std::mt19937 rng(11);
    uint32_t next = 1;  // new tones are odd and never used twice
    int wrong = 0;
    static const int modes[] = {ISEQUAL, ISNEXT, ISNEXT, ISPREV, ISCURR};
    for (int step = 0; step < 160; ++step) {
      if (step % 2 == 0 && !m.recs.empty()) {
        auto it = m.recs.begin();
        std::advance(it, long(rng() % m.recs.size()));
        uint32_t t = it->first;
        int rc = 0;
        switch (rng() % 3) {
          case 0: {  // rewritten, with another instrument
            Rec nr(t, step % 4 ? "Organ" : "Bass", ("step " + std::to_string(step)).c_str());
            rc = ChangeElsewhere(base_, [&](int f) {
              Rec k(t, "");
              return isread(f, k.b, ISEQUAL) == 0 ? isrewcurr(f, nr.b) : -1;
            });
            m.recs[t] = nr;
            break;
          }
          case 1:
            rc = ChangeElsewhere(base_, [&](int f) { return isdelete(f, it->second.b); });
            m.recs.erase(it);
            break;
          default: {
            Rec nr(next, "Strings", "inserted");
            next += 2;
            rc = ChangeElsewhere(base_, [&](int f) { return iswrite(f, nr.b); });
            m.recs[nr.tone()] = nr;
          }
        }
        ASSERT_EQ(rc, 0) << "step " << step;
      }
      int mode = modes[rng() % 5];
      uint32_t key = rng() % 100;
      Rec want, got(key, "");
      int err = m.Expect(mode, key, &want);
      int rc = isread(fd, got.b, mode);
      bool ok = err == 0 ? rc == 0 && got == want : rc == -1 && iserrno == err;
      if (!ok) ++wrong;
      if (!unchecked) {
        EXPECT_TRUE(ok) << "step " << step << " mode " << mode << " key " << key << ": rc " << rc << " iserrno "
                        << iserrno << ", wanted " << err;
      }
    }
    isam_detail::UncheckedUnlockedReadsForTest(false);
    if (unchecked) {
      EXPECT_GT(wrong, 10) << "the negative control should give stale answers";
    }
    EXPECT_EQ(isclose(fd), 0);
  }
}

// Stops the process on the dictionary's write of its next change until told
// to go on: the change's nodes and blocks are in place, the call not over.
struct PauseAtDictionary : isam_detail::FaultyIo {
  int tell = -1, go = -1;
  using FaultyIo::FaultyIo;
  ssize_t PWrite(int fd, const void* buf, size_t n, off_t off) override {
    if (off == 0 && n == 54 && tell >= 0) {
      char c = 'p';
      if (write(tell, &c, 1) != 1 || read(go, &c, 1) != 1) _exit(80);
      tell = -1;
    }
    return FaultyIo::PWrite(fd, buf, n, off);
  }
};

// A process reads a record while another process's rewrite of it has its
// new bytes in place but not yet its dictionary. The reader, whose cache
// holds the old record, must wait for the rewrite and get the new record:
// holding the old one locked while the new one is on file would break what
// its lock promises. With the writer letting the record go before its
// change is on disk (the negative control), the reader gets the old one.
TEST_F(Processes, AReadDuringAnotherProcesssRewriteGetsTheRecordAsRewritten) {
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "record let go early" : "record held to the end");
    WithoutLog noLog(true);
    int fd = CreateAfresh();
    Rec first(1, "Piano", "first"), other(2, "Bass");
    ASSERT_EQ(iswrite(fd, first.b), 0);
    ASSERT_EQ(iswrite(fd, other.b), 0);
    ASSERT_EQ(isclose(fd), 0);
    int ready[2], goR[2], result[2], paused[2], goW[2];
    for (int* pp : {ready, goR, result, paused, goW}) ASSERT_EQ(pipe(pp), 0);
    pid_t reader = Spawn([&] {
      for (int i = 0; i < 64; ++i) isclose(i);
      int f = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
      // Both records now in its cache, the one to be rewritten not locked.
      Rec k(1, ""), k2(2, "");
      if (f < 0 || isread(f, k.b, ISEQUAL) != 0 || isread(f, k2.b, ISEQUAL) != 0) return 1;
      char c = 'r';
      if (write(ready[1], &c, 1) != 1 || read(goR[0], &c, 1) != 1) return 2;
      Rec again(1, "");
      int rc = isread(f, again.b, ISEQUAL);
      int err = rc == 0 ? 0 : iserrno;
      if (write(result[1], &err, sizeof err) != sizeof err || write(result[1], again.b, kRecLen) != kRecLen)
        return 3;
      return read(goR[0], &c, 1) == 1 ? 0 : 4;  // keeps the record locked until told
    });
    // Reads what a child sends, failing rather than hanging if it died.
    auto receive = [](int from, void* buf, size_t n) {
      pollfd pf{from, POLLIN, 0};
      return poll(&pf, 1, 20000) == 1 && read(from, buf, n) == ssize_t(n);
    };
    char c;
    ASSERT_TRUE(receive(ready[0], &c, 1));
    Rec second(1, "Organ", "rewritten");
    pid_t writer = Spawn([&] {
      for (int i = 0; i < 64; ++i) isclose(i);
      isam_detail::EarlyChangeUnlockForTest(early);
      int f = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
      Rec k(1, "");
      if (f < 0 || isread(f, k.b, ISEQUAL) != 0) return 1;
      PauseAtDictionary io(isam_detail::PosixIo());
      io.tell = paused[1];
      io.go = goW[0];
      isam_detail::SetIo(&io);
      int rc = isrewcurr(f, second.b);
      isam_detail::SetIo(nullptr);
      return rc == 0 ? 0 : 2;
    });
    ASSERT_TRUE(receive(paused[0], &c, 1)) << "the writer did not reach its dictionary";
    ASSERT_EQ(write(goR[1], "g", 1), 1);
    // A reader that waits for the writer's call cannot answer until the
    // writer goes on: give it a moment to answer early if it would.
    pollfd pf{result[0], POLLIN, 0};
    poll(&pf, 1, 300);
    ASSERT_EQ(write(goW[1], "g", 1), 1);
    int err = -1;
    Rec got;
    ASSERT_TRUE(receive(result[0], &err, sizeof err));
    ASSERT_TRUE(receive(result[0], got.b, kRecLen));
    EXPECT_EQ(Wait(writer), 0);
    ASSERT_EQ(write(goR[1], "g", 1), 1);
    EXPECT_EQ(Wait(reader), 0);
    EXPECT_EQ(err, 0);
    if (early) {
      EXPECT_TRUE(got == first) << "the negative control should read the old record";
    } else {
      EXPECT_TRUE(got == second) << got.instrument();
    }
    for (int* pp : {ready, goR, result, paused, goW}) close(pp[0]), close(pp[1]);
  }
}

}  // namespace

// A process that reads on and on with its call lock held from one read to
// the next (isholdreads) still lets another process's changes in, each
// within a short lock wait, and its scans see them: the run lets its lock
// go and waits its turn now and then. With the run never letting go (the
// negative control) the writer's first call is refused after its wait.
// Pairs with and without a log alike.
TEST_F(Processes, AHeldRunOfReadsLetsAnotherProcesssChangesIn) {
  constexpr uint32_t kStored = 300, kAdded = 40;
  for (bool noLog : {false, true})
  for (bool neverLetGo : {false, true}) {
    SCOPED_TRACE(neverLetGo ? "the run never lets go" : "the run takes turns");
    SCOPED_TRACE(noLog ? "without a log" : "with the log");
    WithoutLog scope(noLog);
    int fd = CreateAfresh();
    for (uint32_t t = 0; t < kStored; ++t) {
      Rec r(t * 2, "Piano", "stored");
      ASSERT_EQ(iswrite(fd, r.b), 0);
    }
    ASSERT_EQ(isclose(fd), 0);
    int ready[2], stop[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    pid_t reader = Spawn([&] {
      isam_detail::HeldReadsWithoutTurnsForTest(neverLetGo);
      int f = Open();
      if (f < 0 || isholdreads(f, 1) != 0) return 1;
      keydesc pk = PrimaryKey();
      Rec r;
      bool told = false;
      uint32_t most = 0;
      // Scans until a scan has every added record; once the writer is done,
      // one more scan must have them.
      for (bool last = false;; ) {
        if (isstart(f, &pk, 0, r.b, ISFIRST) != 0) return 2;
        uint32_t rows = 0;
        while (isread(f, r.b, ISNEXT) == 0) ++rows;
        if (iserrno != kIsamEndOfFile) return 3;
        if (rows < most || rows < kStored || rows > kStored + kAdded) return 4;  // never a change undone
        most = rows;
        if (!told) {
          char c = 'r';
          if (write(ready[1], &c, 1) != 1) return 5;
          told = true;
        }
        if (rows == kStored + kAdded) return 0;
        if (last) return 6;  // what the writer stored is missing
        struct pollfd pf = {stop[0], POLLIN, 0};
        last = poll(&pf, 1, 0) == 1;
      }
    });
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    int writer = Open();
    ASSERT_GE(writer, 0);
    issetlockwait(300);
    int refused = 0;
    for (uint32_t t = 0; t < kAdded && refused == 0; ++t) {
      Rec r(t * 2 + 1, "Organ", "added");
      if (iswrite(writer, r.b) != 0) refused = iserrno;
    }
    issetlockwait(3000);
    ASSERT_EQ(write(stop[1], "s", 1), 1);  // done, or refused
    int status = Wait(reader);
    if (neverLetGo) {
      EXPECT_EQ(refused, kIsamLocked);
      EXPECT_EQ(status, 6);
    } else {
      EXPECT_EQ(refused, 0);
      EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(isclose(writer), 0);
    for (int p : {ready[0], ready[1], stop[0], stop[1]}) close(p);
  }
}

// Within a held run the reads leave their record locks to the moment the
// run lets the call lock go (no writer can change a record before then):
// once the run is over, the record read last is locked as after any read,
// and another process's change of it is refused. A record another program
// holds write locked when the run begins is refused as before. Negative
// controls: the lock not taken at the run's end, or the run not asking for
// such locks, each fail one half. Pairs with and without a log alike.
TEST_F(Processes, AHeldRunLocksWhatItReadsWhenItLetsGo) {
  for (bool noLog : {false, true}) {
    SCOPED_TRACE(noLog ? "without a log" : "with the log");
    WithoutLog scope(noLog);
    constexpr uint32_t kStored = 200;
    int fd = CreateAfresh();
    for (uint32_t t = 0; t < kStored; ++t) {
      Rec r(t, "Piano", "stored");
      ASSERT_EQ(iswrite(fd, r.b), 0);
    }
    ASSERT_EQ(isclose(fd), 0);

    // The record read last, locked once the run is over.
    int told[2], go[2];
    ASSERT_EQ(pipe(told), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t reader = Spawn([&] {
      isam_detail::HeldReadCallsForTest(40);  // a turn every 40 calls (or 2 ms)
      int f = Open();
      keydesc pk = PrimaryKey();
      Rec r;
      if (f < 0 || isholdreads(f, 1) != 0 || isstart(f, &pk, 0, r.b, ISFIRST) != 0) return 1;
      // Past several of the run's turns, each of which locks the record then
      // read (and lets it go again as the run moves on).
      for (int i = 0; i < 150; ++i)
        if (isread(f, r.b, ISNEXT) != 0) return 2;
      if (isholdreads(f, 0) != 0) return 3;
      uint32_t tone = r.tone();
      char c;
      if (write(told[1], &tone, sizeof tone) != sizeof tone || read(go[0], &c, 1) != 1) return 4;
      return 0;
    });
    uint32_t last = 0;
    ASSERT_EQ(read(told[0], &last, sizeof last), sizeof last);
    EXPECT_EQ(last, 149u);
    int f = Open();
    ASSERT_GE(f, 0);
    issetlockwait(0);
    Rec gone(last, "Piano", "stored");
    EXPECT_EQ(isdelete(f, gone.b), -1) << "the reader's last record was not locked";
    EXPECT_EQ(iserrno, kIsamLocked);
    for (uint32_t t = 0; t < last; ++t) {
      Rec left(t, "Piano", "stored");
      EXPECT_EQ(isdelete(f, left.b), 0) << "record " << t << " the reader left stayed locked";
    }
    issetlockwait(3000);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(Wait(reader), 0);
    EXPECT_EQ(isclose(f), 0);
    for (int p : {told[0], told[1], go[0], go[1]}) close(p);

    // A record write locked elsewhere before the run: record 181, the 181st
    // stored (tone 180), which the deletes above left.
    int dat = ::open(this->dat().c_str(), O_RDWR);
    ASSERT_GE(dat, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = isam_detail::kRecLockBase + 181;
    fl.l_len = 1;
    ASSERT_EQ(fcntl(dat, F_OFD_SETLK, &fl), 0);
    pid_t scanner = Spawn([&] {
      int s = Open();
      keydesc pk = PrimaryKey();
      Rec r;
      issetlockwait(0);
      if (s < 0 || isholdreads(s, 1) != 0 || isstart(s, &pk, 0, r.b, ISFIRST) != 0) return 1;
      uint32_t rows = 0;
      while (isread(s, r.b, ISNEXT) == 0) ++rows;
      return iserrno == kIsamLocked && rows < kStored ? 0 : 2;
    });
    EXPECT_EQ(Wait(scanner), 0) << "a record locked elsewhere was read";
    close(dat);
  }
}
