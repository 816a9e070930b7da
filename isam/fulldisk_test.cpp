// A disk that refuses to grow a file: writes fail with the system's error
// number, and the pair reopens with every record written before.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>
#include <map>

#include "isam/test_util.h"

using namespace isam_test;

namespace {

// Fills a new pair in dir until the disk says no; returns 0 when everything
// written before reads back after reopening, else a code naming the check.
int FillAndReopen(const std::string& dir, int want_errno) {
  std::string base = dir + "/DadoZado";
  keydesc pk = PrimaryKey(), ik = InstrumentKey();
  int fd = isbuild(base.c_str(), kRecLen, &pk, ISINOUT + ISEXCLLOCK);
  if (fd < 0 || isaddindex(fd, &ik) != 0) return 10;
  std::map<uint32_t, Rec> stored;
  static const char* names[] = {"Piano", "Organ", "Bass"};
  int failures = 0;
  for (uint32_t i = 0; i < 100000 && failures < 20; ++i) {
    Rec r((i * 7919u) % 100003u, names[i % 3], "filling the disk");
    // After a refusal a smaller change may still fit: a record that needs
    // no new block or node.
    if (iswrite(fd, r.b) == 0) {
      stored[r.tone()] = r;
      continue;
    }
    if (iserrno != want_errno) return fprintf(stderr, "iswrite gave %d\n", iserrno), 12;
    ++failures;
  }
  if (failures == 0) return 13;
  // Deleting the newest record needs no new space and frees its slot.
  auto last = std::prev(stored.end());
  if (isdelete(fd, last->second.b) == 0) stored.erase(last);
  Rec again(200000, "Piano");
  if (iswrite(fd, again.b) == 0) stored[again.tone()] = again;
  else if (iserrno != want_errno) return 14;
  if (isclose(fd) != 0) return 15;

  fd = isopen(base.c_str(), ISINOUT + ISAUTOLOCK);
  if (fd < 0) return fprintf(stderr, "isopen gave %d\n", iserrno), 16;
  dictinfo di{};
  if (isindexinfo(fd, &di, 0) != 0 || size_t(di.nrecords) != stored.size()) return 17;
  for (auto& [tone, r] : stored) {
    Rec k(tone, "");
    if (isread(fd, k.b, ISEQUAL) != 0 || !(k == r)) return 18;
  }
  Rec got;
  size_t n = 0;
  while (isread(fd, got.b, ISNEXT) == 0) ++n;
  if (iserrno != kIsamEndOfFile) return 19;
  keydesc ikey = InstrumentKey();
  if (isstart(fd, &ikey, 0, got.b, ISFIRST) != 0) return 20;
  size_t m = 0;
  while (isread(fd, got.b, ISNEXT) == 0) ++m;
  if (iserrno != kIsamEndOfFile || m != stored.size()) return 21;
  isclose(fd);
  return stored.size() > 20 ? 0 : 22;
}

int RunChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class FullDisk : public TempDir {};

TEST_F(FullDisk, FileSizeLimit) {
  int rc = RunChild([&] {
    for (int i = 0; i < 64; ++i) isclose(i);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {40000, 40000};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 30;
    return FillAndReopen(dir_, EFBIG);
  });
  EXPECT_EQ(rc, 0);
}

// Runs body in a child whose dir is a small tmpfs of its own; 77 when the
// system does not allow mounting one.
int OnASmallFileSystem(const std::string& dir, const char* size, const std::function<int()>& body) {
  return RunChild([&] {
    for (int i = 0; i < 64; ++i) isclose(i);
    if (unshare(CLONE_NEWNS) != 0) return 77;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, size) != 0) return 77;
    return body();
  });
}

TEST_F(FullDisk, SmallFileSystem) {
  int rc = OnASmallFileSystem(dir_, "size=64k", [&] { return FillAndReopen(dir_, ENOSPC); });
  if (rc == 77) GTEST_SKIP() << "no permission to mount a small file system here";
  EXPECT_EQ(rc, 0);
}

// A pending log whose records must grow the files (their writes in place
// lost, as after a power cut) meets a full disk at the next open: the open
// fails with the system's error number and changes nothing that counts;
// once there is room again the next open brings every record back.
int RecoverOnAFullDisk(const std::string& dir) {
  std::string base = dir + "/DadoZado";
  keydesc pk = PrimaryKey(), ik = InstrumentKey();
  int fd = isbuild(base.c_str(), kRecLen, &pk, ISINOUT + ISEXCLLOCK);
  if (fd < 0 || isaddindex(fd, &ik) != 0 || isclose(fd) != 0) return 40;
  auto idx0 = ReadAll(base + ".idx"), dat0 = ReadAll(base + ".dat");
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {  // writes and dies without closing: the log keeps the records
    int f = isopen(base.c_str(), ISINOUT + ISAUTOLOCK);
    for (uint32_t i = 0; i < 60; ++i) {
      Rec r(i, "Piano", "logged");
      if (f < 0 || iswrite(f, r.b) != 0) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 41;
  WriteAll(base + ".idx", idx0);  // the writes in place never reached the disk
  WriteAll(base + ".dat", dat0);
  std::string filler = dir + "/filler";
  {
    std::vector<uint8_t> block(512, 0x55);
    FILE* f = fopen(filler.c_str(), "wb");
    if (!f) return 42;
    while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
    }
    fclose(f);
  }
  if (isopen(base.c_str(), ISINOUT + ISAUTOLOCK) != -1) return 43;
  if (iserrno != ENOSPC) return fprintf(stderr, "isopen gave %d\n", iserrno), 44;
  struct stat st {};
  if (stat((base + ".log").c_str(), &st) != 0) return 45;  // the log is kept
  unlink(filler.c_str());
  fd = isopen(base.c_str(), ISINOUT + ISAUTOLOCK);
  if (fd < 0) return fprintf(stderr, "isopen gave %d\n", iserrno), 46;
  for (uint32_t i = 0; i < 60; ++i) {
    Rec k(i, "");
    if (isread(fd, k.b, ISEQUAL) != 0) return 47;
  }
  if (isclose(fd) != 0) return 48;
  if (stat((base + ".log").c_str(), &st) == 0) return 49;  // closed cleanly: no log
  return 0;
}

TEST_F(FullDisk, RecoveryOnASmallFileSystem) {
  // Room for the log of all 60 calls beside the pair and its checksum file
  // (a log that fills the disk is checkpointed, and the test needs it whole).
  int rc = OnASmallFileSystem(dir_, "size=192k", [&] { return RecoverOnAFullDisk(dir_); });
  if (rc == 77) GTEST_SKIP() << "no permission to mount a small file system here";
  EXPECT_EQ(rc, 0);
}

}  // namespace

#include "isam/testing/io_doubles.h"

namespace {

// The durable mode's budget: one sync a changing call, counting the log's
// making, its checkpoints and the close.
TEST(SyncBudget, OneSyncAChangingCall) {
  isam_detail::MemFs fs;
  isam_detail::FaultyIo io(fs);
  isam_detail::SetIo(&io);
  keydesc pk = PrimaryKey(), ik = InstrumentKey();
  int fd = isbuild("/m/DadoZado", kRecLen, &pk, ISINOUT + ISEXCLLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(isaddindex(fd, &ik), 0);
  ASSERT_EQ(isclose(fd), 0);
  io.ResetCounts();
  fd = isopen("/m/DadoZado", ISINOUT + ISAUTOLOCK);
  ASSERT_GE(fd, 0);
  const int calls = 3000;  // enough records for checkpoints on the way
  for (int i = 0; i < calls; ++i) {
    Rec r(uint32_t(i), i % 2 ? "Piano" : "Organ");
    ASSERT_EQ(iswrite(fd, r.b), 0);
  }
  ASSERT_EQ(isclose(fd), 0);
  uint64_t syncs = io.Calls(isam_detail::IoKind::Fdatasync) + io.Calls(isam_detail::IoKind::Fsync) +
                   io.Calls(isam_detail::IoKind::PWriteDurable);
  isam_detail::SetIo(nullptr);
  EXPECT_GE(syncs, uint64_t(calls));
  EXPECT_LE(syncs, uint64_t(calls) + calls / 100);
  RecordProperty("syncs", int(syncs));
}

}  // namespace
