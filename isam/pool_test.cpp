// The node-buffer pool: its size from ISAMBUFS and its fatal errors.
#include <cstdlib>

#include "isam/testing/io_doubles.h"
#include "isam/isam_internal.h"
#include "isam/test_util.h"

using namespace isam_test;
using namespace isam_detail;

namespace {

class Pool : public TempDir {
 protected:
  void TearDown() override {
    TempDir::TearDown();
    unsetenv("ISAMBUFS");
    PoolResetForTest();
  }
};

TEST_F(Pool, SizeFromTheEnvironment) {
  struct Case {
    const char* value;
    int size;
  };
  const Case cases[] = {{nullptr, 8}, {"", 8}, {"3", 8}, {"-5", 8}, {"x7", 8},   {"4", 4},
                        {"20", 20},   {"127", 127}, {"128", 127}, {"99999", 127}};
  for (const Case& c : cases) {
    PoolResetForTest();
    if (c.value) setenv("ISAMBUFS", c.value, 1); else unsetenv("ISAMBUFS");
    EXPECT_EQ(PoolSize(), c.size) << (c.value ? c.value : "unset");
  }
}

// A run that works with the smallest pool on many pairs at once.
TEST_F(Pool, FourBuffersServeManyPairs) {
  PoolResetForTest();
  setenv("ISAMBUFS", "4", 1);
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) {
    std::string name = dir_ + "/P" + std::to_string(i);
    keydesc pk = PrimaryKey();
    int fd = isbuild(name.c_str(), 90, &pk, ISINOUT + ISEXCLLOCK);
    ASSERT_GE(fd, 0);
    keydesc ik = InstrumentKey();
    ASSERT_EQ(isaddindex(fd, &ik), 0);
    fds.push_back(fd);
  }
  ASSERT_EQ(PoolSize(), 4);
  for (uint32_t t = 0; t < 300; ++t) {
    for (int fd : fds) {
      Rec r(t * 31 % 997 + uint32_t(fd) * 1000, t % 2 ? "Piano" : "Organ");
      ASSERT_EQ(iswrite(fd, r.b), 0);
    }
  }
  for (int fd : fds) {
    Rec got;
    ASSERT_EQ(isread(fd, got.b, ISFIRST), 0);
    int n = 1;
    while (isread(fd, got.b, ISNEXT) == 0) {
      EXPECT_EQ(got.tone() / 1000, uint32_t(fd));
      ++n;
    }
    EXPECT_EQ(n, 300);
  }
}

const char* const kTail = "\r\n\r\nabnormal program termination\r\n";

std::string Report(const char* text) { return std::string("\r\nFatal system error: ") + text + kTail; }

std::string checkedIdx;

void ReportIndexFileAtExit() {
  std::fputs(access(checkedIdx.c_str(), F_OK) == 0 ? "index file made" : "no index file", stderr);
}

TEST_F(Pool, FatalErrors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int n = PoolSize();
        bool hit;
        for (int i = 0; i < n; ++i) PoolTake(0, 0, uint32_t(i + 1), &hit);
        PoolTake(0, 0, 999, &hit);
      },
      ::testing::ExitedWithCode(3), Report("no more buffers"));
  EXPECT_EXIT(
      {
        bool hit;
        PoolTake(0, 0, 7, &hit);
        PoolTake(0, 0, 7, &hit);
      },
      ::testing::ExitedWithCode(3), Report("buffer not free"));
  EXPECT_EXIT(
      {
        bool hit;
        int b = PoolTake(0, 0, 7, &hit);
        PoolGive(b);
        PoolGive(b);
      },
      ::testing::ExitedWithCode(3), Report("buffer not busy"));
  EXPECT_EXIT(PoolDrop(0, true), ::testing::ExitedWithCode(3), Report("ignoring modified buffer"));
  // The pool fails before a file is touched. The death test runs in a child
  // with a directory of its own, so the child itself reports what it left.
  EXPECT_EXIT(
      {
        PoolResetForTest();
        PoolFailAllocationForTest();
        checkedIdx = idx();
        std::atexit(ReportIndexFileAtExit);
        keydesc pk = PrimaryKey();
        isbuild(base_.c_str(), 90, &pk, ISINOUT + ISEXCLLOCK);
      },
      ::testing::ExitedWithCode(3), Report("cannot allocate buffers") + "no index file");
  EXPECT_NE(access(idx().c_str(), F_OK), 0);
}

int hookFd = -1;
std::string hookIdx;

void CloseAtExit() {
  auto before = ReadAll(hookIdx);
  int rc = isclose(hookFd);
  bool untouched = ReadAll(hookIdx) == before;
  std::fprintf(stderr, "hook isclose %d untouched %d", rc, int(untouched));
}

TEST_F(Pool, CallsAfterAFatalErrorDoNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hookFd = CreatePatchFile();
        hookIdx = idx();
        std::atexit(CloseAtExit);
        bool hit;
        PoolTake(0, 0, 7, &hit);
        PoolTake(0, 0, 7, &hit);
      },
      ::testing::ExitedWithCode(3), "abnormal program termination\r\nhook isclose -1 untouched 1");
}

}  // namespace

namespace {

// What a pair held exclusively asks of the file system (journal off, as
// the benchmarks run it): a scan whose nodes and blocks are cached asks
// nothing, and a change writes only its dictionary and the blocks that grow
// a file. The same calls on a shared pair ask for every call (the control:
// the counts do see the calls).
struct AskCase {
  const char* name;
  int lock;
  bool quiet;  // expected: no call of the file system per scan step, one write per change
};

class FileSystemCalls : public ::testing::TestWithParam<AskCase> {
 protected:
  void TearDown() override {
    for (int fd = 0; fd < 64; ++fd) isclose(fd);
    SetIo(nullptr);
    unsetenv("ISAMSYNC");
  }
};

TEST_P(FileSystemCalls, PerScanStepAndPerChange) {
  setenv("ISAMSYNC", "off", 1);
  MemFs fs;
  FaultyIo io(fs);
  SetIo(&io);
  keydesc pk = PrimaryKey(), ik = InstrumentKey();
  int fd = isbuild("/m/DadoZado", kRecLen, &pk, ISINOUT + ISEXCLLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(isaddindex(fd, &ik), 0);
  static const char* names[] = {"Piano", "Organ", "Bass"};
  for (uint32_t i = 0; i < 300; ++i) {
    Rec r(i * 7919u % 1000, names[i % 3]);
    ASSERT_EQ(iswrite(fd, r.b), 0);
  }
  ASSERT_EQ(isclose(fd), 0);
  fd = isopen("/m/DadoZado", ISINOUT + GetParam().lock);
  ASSERT_GE(fd, 0);
  Rec r;
  for (keydesc* k : {&pk, &ik}) {
    for (int pass = 0; pass < 2; ++pass) {  // the second finds everything cached
      ASSERT_EQ(isstart(fd, k, 0, r.b, ISFIRST), 0);
      io.ResetCounts();
      int rows = 0;
      while (isread(fd, r.b, ISNEXT) == 0) ++rows;
      EXPECT_EQ(rows, 300);
    }
    if (GetParam().quiet) EXPECT_EQ(io.Calls(), 0u) << "a scan of cached blocks";
    else EXPECT_GT(io.Calls(), 300u);
  }
  // Rewrites within the blocks the pair has: no file grows.
  ASSERT_EQ(isstart(fd, &pk, 0, r.b, ISFIRST), 0);
  io.ResetCounts();
  for (uint32_t i = 0; i < 50; ++i) {
    Rec k(i * 7919u % 1000, "");
    ASSERT_EQ(isread(fd, k.b, ISEQUAL), 0);
    Rec nr(k.tone(), names[(i + 1) % 3], "again");
    ASSERT_EQ(isrewcurr(fd, nr.b), 0);
  }
  if (GetParam().quiet) {
    // The dictionary of each rewrite, and the few new nodes of a split; the
    // lengths of the files (index, data, checksums) asked once after the open.
    EXPECT_GE(io.Calls(IoKind::PWrite), 50u);
    EXPECT_LE(io.Calls(IoKind::PWrite), 55u);
    EXPECT_LE(io.Calls(IoKind::Fstat), 3u);
    EXPECT_EQ(io.Calls(), io.Calls(IoKind::PWrite) + io.Calls(IoKind::Fstat));
  } else {
    EXPECT_GT(io.Calls(IoKind::PWrite), 100u);
  }
  ASSERT_EQ(isclose(fd), 0);
}

// The read cache takes the size of the pairs open, past its least 16 MiB:
// a second scan of a pair of some 20 MiB reads nothing from the files (with
// the cache at its least size, it read most of its blocks again). The first
// reads them 64 KiB at a time (with each block read alone, 40,000 reads).
// A process that limits the cache to its least (isreadcachelimit, for a
// command that reads a library through once) reads the files again.
TEST(ReadCache, HoldsAPairLargerThanItsLeastSizeUnlessLimited) {
  for (bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "limited" : "not limited");
    PoolResetForTest();
    setenv("ISAMSYNC", "off", 1);
    MemFs fs;
    FaultyIo io(fs);
    SetIo(&io);
    constexpr int kLen = 8000;
    constexpr uint32_t kRecords = 2600;  // 20.8 MB of records
    keydesc k{};
    k.flags = ISNODUPS;
    k.nparts = 1;
    k.part[0] = {0, 4, CHARTYPE};
    int fd = isbuild("/m/Large", kLen, &k, ISINOUT + ISEXCLLOCK);
    ASSERT_GE(fd, 0);
    std::vector<char> rec(kLen, 'x');
    for (uint32_t i = 0; i < kRecords; ++i) {
      uint32_t key = i * 7919u % kRecords;  // not in the order of the slots
      for (int b = 0; b < 4; ++b) rec[size_t(b)] = char('a' + (key >> (6 * (3 - b)) & 63));
      ASSERT_EQ(iswrite(fd, rec.data()), 0);
    }
    ASSERT_EQ(isclose(fd), 0);
    if (limited) {
      EXPECT_EQ(isreadcachelimit(0), int64_t(16) << 20);
    }
    fd = isopen("/m/Large", ISINPUT + ISEXCLLOCK);
    ASSERT_GE(fd, 0);
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_EQ(isstart(fd, &k, 0, rec.data(), ISFIRST), 0);
      io.ResetCounts();
      uint32_t rows = 0;
      while (isread(fd, rec.data(), ISNEXT) == 0) ++rows;
      EXPECT_EQ(rows, kRecords);
      if (pass == 0 && !limited) {
        EXPECT_LT(io.Calls(IoKind::PRead), 21u * 1000 * 1000 / 65536 + 50) << "read a block at a time";
      }
    }
    if (limited) {
      EXPECT_GT(io.Calls(IoKind::PRead), 20u) << "the limited cache held the whole pair";
    } else {
      EXPECT_EQ(io.Calls(IoKind::PRead), 0u) << "the second scan read the files";
    }
    ASSERT_EQ(isclose(fd), 0);
    SetIo(nullptr);
    unsetenv("ISAMSYNC");
    PoolResetForTest();
  }
}

INSTANTIATE_TEST_SUITE_P(Locks, FileSystemCalls,
                         ::testing::Values(AskCase{"Exclusive", ISEXCLLOCK, true},
                                           AskCase{"Shared", ISAUTOLOCK, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
