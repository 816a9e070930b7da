// Several processes on one pair: shared opens with per-call locks, exclusive
// opens refused while others have the pair.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <filesystem>
#include <map>
#include <random>

#include "isam/test_util.h"

using namespace isam_test;

namespace {

class Processes : public TempDir {
 protected:
  // Runs body in a child process; returns its pid. The body's result is the exit status.
  template <typename F>
  pid_t Spawn(F body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
  }
  int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// Retries a call that another process's record lock refused.
template <typename F>
int Retry(F call) {
  for (int i = 0; i < 100000; ++i) {
    int rc = call();
    if (rc == 0 || iserrno != 107) return rc;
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
        if (rc != 0 && iserrno == 110) break;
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
  int fd = CreatePatchFile();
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
  EXPECT_EQ(iserrno, 110);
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
}

TEST_F(Processes, ExclusiveOpensExcludeOthers) {
  int fd = CreatePatchFile();  // held exclusively
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  // Another process cannot open the pair at all while it is held exclusively.
  pid_t c = Spawn([&] {
    int f = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
    return f == -1 && iserrno == 113 ? 0 : 1;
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
  EXPECT_EQ(iserrno, 113);
  pid_t excl = Spawn([&] {
    int f = isopen(base_.c_str(), ISINOUT + ISEXCLLOCK);
    return f == -1 && iserrno == 113 ? 0 : 1;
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

// A record read in ISAUTOLOCK is locked until the reader's next call.
TEST_F(Processes, ReadRecordsAreLockedUntilTheNextCall) {
  int fd = CreatePatchFile();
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
    if (isrewcurr(f, nr.b) != -1 || iserrno != 107) return 2;
    if (isdelete(f, nr.b) != -1 || iserrno != 107) return 3;
    return 0;
  });
  EXPECT_EQ(Wait(c), 0);
  dictinfo di{};
  ASSERT_EQ(isindexinfo(fd, &di, 0), 0);  // the next call lets it go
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
  EXPECT_EQ(iserrno, 111);
}

// Two descriptors of this process that read the same record both hold it:
// neither the next call nor a change through one lets the other's lock go.
TEST_F(Processes, ARecordReadThroughTwoDescriptorsStaysLocked) {
  int fd = CreatePatchFile();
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
      return isrewcurr(f, nr.b) == -1 && iserrno == 107 ? 0 : 2;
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
  EXPECT_EQ(iserrno, 107);
  Rec k(1, "");
  EXPECT_EQ(isread(fd, k.b, ISEQUAL), -1);
  EXPECT_EQ(iserrno, 107);
  pid_t opener = Spawn([&] {  // a first open in another process waits as well
    for (int i = 0; i < 64; ++i) isclose(i);
    int f = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
    return f == -1 && iserrno == 107 ? 0 : 1;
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

}  // namespace

#include "isam/file_io.h"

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
    // Dies on the first write after the sync of its record.
    isam_detail::FaultyIo io(isam_detail::PosixIo());
    bool synced = false;
    std::function<void(uint64_t, isam_detail::IoKind)> hook = [&](uint64_t, isam_detail::IoKind k) {
      if (k == isam_detail::IoKind::PWriteDurable) synced = true;
      else if (synced && k == isam_detail::IoKind::PWrite) _exit(0);
    };
    io.OnCall(&hook);
    isam_detail::SetIo(&io);
    Rec r(2, "Organ");
    iswrite(f, r.b);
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
    // Dies on the first write in place after the record of its next call.
    isam_detail::FaultyIo io(isam_detail::PosixIo());
    bool synced = false;
    std::function<void(uint64_t, isam_detail::IoKind)> hook = [&](uint64_t, isam_detail::IoKind k) {
      if (k == isam_detail::IoKind::PWriteDurable) synced = true;
      else if (synced && k == isam_detail::IoKind::PWrite) _exit(0);
    };
    io.OnCall(&hook);
    isam_detail::SetIo(&io);
    Rec b(11, "Organ");
    iswrite(f, b.b);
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
    isam_detail::FaultyIo io(isam_detail::PosixIo());
    bool synced = false;
    std::function<void(uint64_t, isam_detail::IoKind)> hook = [&](uint64_t, isam_detail::IoKind k) {
      if (k == isam_detail::IoKind::PWriteDurable) synced = true;
      else if (synced && k == isam_detail::IoKind::PWrite) _exit(0);
    };
    io.OnCall(&hook);
    isam_detail::SetIo(&io);
    Rec r(2, "Organ");
    iswrite(f, r.b);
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

// Refuses to open anything for writing, as a read-only library would.
struct ReadOnly : isam_detail::FaultyIo {
  using FaultyIo::FaultyIo;
  int Open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_ACCMODE) != O_RDONLY) {
      errno = EACCES;
      return -1;
    }
    return FaultyIo::Open(path, flags, mode);
  }
};

// A reader that cannot write sees a pending log's calls without applying them.
TEST(ReadOnlyOpen, SeesThePendingLogWithoutWriting) {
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
  std::vector<uint8_t> idx0, dat0, idx1, dat1;
  ASSERT_TRUE(cut->Get("/m/DadoZado.idx", idx0) && cut->Get("/m/DadoZado.dat", dat0));
  ReadOnly ro(*cut);
  isam_detail::SetIo(&ro);
  fd = isopen("/m/DadoZado", ISINPUT + ISAUTOLOCK);
  ASSERT_GE(fd, 0) << iserrno;
  Rec r;
  int n = 0;
  while (isread(fd, r.b, ISNEXT) == 0) EXPECT_EQ(r.tone(), uint32_t(n++));
  EXPECT_EQ(n, 20);
  EXPECT_EQ(isclose(fd), 0);
  isam_detail::SetIo(nullptr);
  ASSERT_TRUE(cut->Get("/m/DadoZado.idx", idx1) && cut->Get("/m/DadoZado.dat", dat1));
  EXPECT_EQ(idx0, idx1);
  EXPECT_EQ(dat0, dat1);
  EXPECT_EQ(ro.Calls(isam_detail::IoKind::PWrite), 0u);
  EXPECT_EQ(ro.Calls(isam_detail::IoKind::PWriteDurable), 0u);
}

}  // namespace
