// Damaged pairs: every call gives an error or data, never a crash, a hang or
// a read out of bounds.
#include <iostream>
#include <random>

#include "isam/testing/io_doubles.h"
#include "isam/test_util.h"

using namespace isam_test;

namespace {

class Damage : public TempDir {
 protected:
  // Every result must be 0, or -1 with an error number.
  void Check(int rc, const char* what) {
    ++calls_;
    if (rc == 0) return;
    ASSERT_EQ(rc, -1) << what;
    ASSERT_GE(iserrno, 1) << what;
    ASSERT_LE(iserrno, 132) << what;
  }

  void Scan(int fd, keydesc* k, int first, int step) {
    Rec r;
    Check(isstart(fd, k, 0, r.b, first), "isstart");
    for (int i = 0; i < 600; ++i) {
      int rc = isread(fd, r.b, step);
      Check(rc, "scan");
      if (rc != 0 && iserrno != kIsamLocked) break;
    }
  }

  void Exercise(std::mt19937& rng) {
    int fd = Open();
    Check(fd >= 0 ? 0 : fd, "isopen");
    if (fd < 0) return;
    keydesc pk = PrimaryKey(), ik = InstrumentKey();
    dictinfo di{};
    keydesc kd{};
    Check(isindexinfo(fd, &di, 0), "isindexinfo");
    // Records are copied at the file's record length: a caller checks that
    // it is the length its buffers have before it reads or writes.
    if (di.recsize != kRecLen) {
      Check(isclose(fd), "isclose");
      return;
    }
    Check(isindexinfo(fd, &kd, 1), "isindexinfo 1");
    Check(isindexinfo(fd, &kd, 2), "isindexinfo 2");
    Scan(fd, &pk, ISFIRST, ISNEXT);
    Scan(fd, &ik, ISLAST, ISPREV);
    for (int i = 0; i < 15; ++i) {
      Rec k(rng() % 500, "");
      Check(isread(fd, k.b, ISEQUAL), "ISEQUAL");
      Rec nr(k.tone(), "Changed", "rewritten");
      Check(isrewcurr(fd, nr.b), "isrewcurr");
      Rec w(1000 + rng() % 500, i % 2 ? "Piano" : "Organ");
      Check(iswrite(fd, w.b), "iswrite");
      Rec d(rng() % 500, "");
      Check(isdelete(fd, d.b), "isdelete");
      Rec g(rng() % 500, "");
      Check(isread(fd, g.b, ISGREAT), "ISGREAT");
      Check(isread(fd, g.b, ISNEXT), "ISNEXT");
      Check(isread(fd, g.b, ISPREV), "ISPREV");
    }
    Scan(fd, &ik, ISFIRST, ISNEXT);
    Check(isclose(fd), "isclose");
  }

  size_t calls_ = 0;
};

TEST_F(Damage, FlippedBytesAndTruncatedFiles) {
  uint64_t seed = 106;  // the same calls every run; ISAM_SEED tries others
  if (const char* s = std::getenv("ISAM_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::cout << "damage seed " << seed << " (ISAM_SEED=" << seed << " repeats it)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng{uint32_t(seed)};

  int fd = CreatePatchFile();
  static const char* names[] = {"Piano", "Organ", "Bass", "Strings", "Pad"};
  for (uint32_t i = 0; i < 500; ++i) {
    Rec r((i * 7919u) % 500, names[i % 5]);
    ASSERT_EQ(iswrite(fd, r.b), 0);
  }
  for (uint32_t i = 0; i < 500; i += 9) {
    Rec r(i, "");
    ASSERT_EQ(isdelete(fd, r.b), 0);  // free lists too
  }
  ASSERT_EQ(isclose(fd), 0);
  const auto goodIdx = ReadAll(idx()), goodDat = ReadAll(dat());

  for (int iter = 0; iter < 250; ++iter) {
    SCOPED_TRACE("iteration " + std::to_string(iter));
    auto i = goodIdx, d = goodDat;
    switch (rng() % 5) {
      case 0:  // a few bytes anywhere in the index file
        for (int n = 1 + int(rng() % 8); n > 0; --n) i[rng() % i.size()] ^= uint8_t(1 + rng() % 255);
        break;
      case 1:  // bytes in the first nodes: dictionary, descriptions, roots
        for (int n = 1 + int(rng() % 4); n > 0; --n) i[rng() % 2048] = uint8_t(rng());
        break;
      case 2:  // the data file
        for (int n = 1 + int(rng() % 30); n > 0; --n) d[rng() % d.size()] ^= uint8_t(1 + rng() % 255);
        break;
      case 3:
        i.resize(rng() % i.size());
        break;
      default:
        d.resize(rng() % d.size());
        break;
    }
    WriteAll(idx(), i);
    WriteAll(dat(), d);
    Exercise(rng);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(calls_, 1000u);
}

}  // namespace

namespace {

// A counter in the dictionary that runs far ahead of its file (a damaged
// byte) must not make a changing call write a block far past the file's
// end: the pair is refused (105) before anything is written there.
TEST_F(Damage, CounterFarBeyondTheFileIsRefused) {
  struct Case {
    const char* what;
    size_t offset;  // of a big-endian u32 in the dictionary
  };
  const Case cases[] = {
      {"last record number", 33},
      {"last node number", 37},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    iserase(base_.c_str());
    int fd = CreatePatchFile();
    for (uint32_t i = 0; i < 3; ++i) {
      Rec r(i, "Piano");
      ASSERT_EQ(iswrite(fd, r.b), 0);
    }
    ASSERT_EQ(isclose(fd), 0);
    auto i = ReadAll(idx());
    uint32_t far = Be32(i, c.offset) + 0x30000;
    for (int b = 0; b < 4; ++b) i[c.offset + size_t(b)] = uint8_t(far >> (24 - 8 * b));
    WriteAll(idx(), i);

    // Refused at the open, or at the first call that would write there.
    fd = Open();
    int refusal = iserrno;
    if (fd >= 0) {
      // Enough new records to need a new data block and a node split.
      int rc = 0;
      for (uint32_t n = 100; n < 140 && rc == 0; ++n) {
        Rec r(n, "Organ");
        rc = iswrite(fd, r.b);
      }
      EXPECT_EQ(rc, -1);
      refusal = iserrno;
      ASSERT_EQ(isclose(fd), 0);
    }
    EXPECT_EQ(refusal, kIsamCorrupted);
    // The calls before the refused one added their few records and nodes.
    EXPECT_LT(ReadAll(idx()).size(), 65536u);
    EXPECT_LT(ReadAll(dat()).size(), 65536u);
  }
}

// Another program cuts the index file to nothing while the pair is open
// for shared use: the next read gives 105, as reading the file would, and
// the process goes on. (A read that runs without its call lock compares the
// dictionary through a view of the file's first page, whose bytes are then
// gone: a plain look at them would end the process with SIGBUS.)
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST_F(Damage, IndexFileCutToNothingWhileOpen) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer's runtime ends the process on a SIGBUS that a handler leaves by a jump";
  setenv("ISAMSYNC", "off", 1);  // without a log, reads go without their call lock
  for (bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory ? "in memory" : "real files");
    isam_detail::MemFs fs;
    if (inMemory) isam_detail::SetIo(&fs);
    std::string base = inMemory ? "/m/DadoZado" : base_;
    keydesc pk = PrimaryKey(), ik = InstrumentKey();
    int fd = isbuild(base.c_str(), kRecLen, &pk, ISINOUT + ISEXCLLOCK);
    ASSERT_GE(fd, 0) << iserrno;
    ASSERT_EQ(isaddindex(fd, &ik), 0);
    for (uint32_t t = 1; t <= 3; ++t) {
      Rec r(t, "Piano");
      ASSERT_EQ(iswrite(fd, r.b), 0);
    }
    ASSERT_EQ(isclose(fd), 0);
    fd = isopen(base.c_str(), ISINOUT + ISAUTOLOCK);
    ASSERT_GE(fd, 0) << iserrno;
    Rec one(1, "");
    ASSERT_EQ(isread(fd, one.b, ISEQUAL), 0);
    Rec two(2, "");
    ASSERT_EQ(isread(fd, two.b, ISEQUAL), 0);  // both cached now

    if (inMemory) {
      int cut = fs.Open((base + ".idx").c_str(), O_RDWR, 0);
      ASSERT_EQ(fs.Ftruncate(cut, 0), 0);
      fs.Close(cut);
    } else {
      ASSERT_EQ(truncate(idx().c_str(), 0), 0);
    }
    EXPECT_EQ(isread(fd, one.b, ISEQUAL), -1);
    EXPECT_EQ(iserrno, kIsamCorrupted);
    EXPECT_EQ(isread(fd, two.b, ISNEXT), -1);
    EXPECT_EQ(iserrno, kIsamCorrupted);
    isclose(fd);
    isam_detail::SetIo(nullptr);
  }
  unsetenv("ISAMSYNC");
}

}  // namespace
