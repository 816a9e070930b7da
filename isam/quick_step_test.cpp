// The quick step of an ISEXCLLOCK scan or a held run of reads of an
// ISAUTOLOCK pair (read.cpp, QuickStep) against the whole call: one seeded
// run of scans in both directions and both indexes, mixed with changes
// through the scanning descriptor and a second one, on a pair with some
// slots wrongly marked free, is made twice, with the quick step and without
// it, and every call's result, error number and record must be the same.
#include <random>

#include "isam/isam_io.h"
#include "isam/test_util.h"

using namespace isam_test;

namespace {

struct Case {
  const char* name;
  const char* bufs;  // ISAMBUFS
  bool durable;      // with the redo log, or ISAMSYNC=off
  int lock;          // ISEXCLLOCK, or ISAUTOLOCK with the reads held (isholdreads)
};

class QuickStep : public TempDir, public ::testing::WithParamInterface<Case> {
 protected:
  void TearDown() override {
    TempDir::TearDown();
    isam_detail::QuickStepsForTest(true);
    isam_detail::HeldReadsWithoutTurnsForTest(false);
    unsetenv("ISAMBUFS");
    unsetenv("ISAMSYNC");
    isam_detail::PoolResetForTest();
  }

  // Every call's answer, one line each.
  std::string Run(const std::string& base, bool quick, uint64_t* taken) {
    isam_detail::PoolResetForTest();
    isam_detail::QuickStepsForTest(quick);
    uint64_t before = isam_detail::QuickStepsTakenForTest();
    std::string trace;
    auto note = [&](const char* what, int rc, const Rec* r) {
      trace += std::string(what) + " " + std::to_string(rc) + " " + std::to_string(iserrno);
      if (r && rc == 0) trace += " " + std::string(r->b, kRecLen);
      trace += "\n";
    };
    std::mt19937_64 rng(11);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    static const char* names[] = {"Piano", "Organ", "Bass", "Pad"};
    auto random = [&] { return Rec(pick(100000), names[pick(4)], "new"); };

    keydesc pk = PrimaryKey(), ik = InstrumentKey();
    int a = isbuild(base.c_str(), kRecLen, &pk, ISINOUT + ISEXCLLOCK);
    EXPECT_EQ(a, 0) << iserrno;
    EXPECT_EQ(isaddindex(a, &ik), 0) << iserrno;
    for (int i = 0; i < 700; ++i) {
      Rec r = random();
      iswrite(a, r.b);  // a tone drawn twice is refused: the same in both runs
    }
    // Damage: some slots that entries point to are marked free. Reads pass
    // over them (both ways alike).
    EXPECT_EQ(isclose(a), 0);
    std::vector<uint8_t> dat = ReadAll(base + ".dat");
    for (size_t slot = 3; (slot + 1) * (kRecLen + 1) <= dat.size(); slot += 37) dat[slot * (kRecLen + 1) + kRecLen] = 0;
    WriteAll(base + ".dat", dat);
    int lock = GetParam().lock;
    a = isopen(base.c_str(), ISINOUT + lock);
    EXPECT_EQ(a, 0) << iserrno;
    int b = isopen(base.c_str(), ISINOUT + lock);
    EXPECT_EQ(b, 1) << iserrno;
    // The pair's reads held, in one stretch (one process: the turns would
    // only make the count of quick steps depend on the clock).
    if (lock == ISAUTOLOCK) {
      isam_detail::HeldReadsWithoutTurnsForTest(true);
      EXPECT_EQ(isholdreads(a, 1), 0);
    }
    EXPECT_EQ(isstart(a, &ik, 0, Rec().b, ISFIRST), 0);
    int dir = ISNEXT;
    Rec last;
    for (int step = 0; step < 6000; ++step) {
      uint32_t op = pick(100);
      Rec r;
      if (op < 72) {  // a scan's step, now and then turning back
        if (pick(12) == 0) dir = dir == ISNEXT ? ISPREV : ISNEXT;
        int rc = isread(a, r.b, dir);
        note(dir == ISNEXT ? "next" : "prev", rc, &r);
        if (rc == 0) last = r;
        if (rc < 0 && iserrno == kIsamEndOfFile) dir = dir == ISNEXT ? ISPREV : ISNEXT;
      } else if (op < 77) {  // a new start in either index
        Rec key = pick(2) ? last : random();
        int modes[] = {ISFIRST, ISLAST, ISGTEQ, ISGREAT};
        note("start", isstart(a, pick(2) ? &pk : &ik, 0, key.b, modes[pick(4)]), nullptr);
      } else if (op < 81) {
        r = random();
        note("write", iswrite(pick(2) ? a : b, r.b), nullptr);
      } else if (op < 85) {  // the current record, or one near it, goes
        r = pick(2) ? last : random();
        note("delete", isdelete(pick(2) ? a : b, r.b), nullptr);
      } else if (op < 89) {
        Rec nr = random();
        if (pick(2)) std::memcpy(nr.b, last.b, 18);  // same tone, perhaps another instrument
        note("rewcurr", isrewcurr(a, nr.b), nullptr);
      } else if (op < 92) {
        note("curr", isread(a, r.b, ISCURR), &r);
      } else if (op < 97) {  // the other descriptor reads: other nodes and blocks come and go
        r = pick(2) ? last : random();
        note("other read", isread(b, r.b, ISEQUAL), &r);
      } else {  // ...and rewrites what it read
        Rec nr = r = last;
        std::snprintf(nr.b + 18, 61, "step %d", step);
        if (isread(b, r.b, ISEQUAL) == 0) note("other rewcurr", isrewcurr(b, nr.b), nullptr);
      }
    }
    EXPECT_EQ(isclose(b), 0);
    EXPECT_EQ(isclose(a), 0);
    *taken = isam_detail::QuickStepsTakenForTest() - before;
    return trace;
  }
};

TEST_P(QuickStep, GivesWhatTheWholeCallGives) {
  setenv("ISAMBUFS", GetParam().bufs, 1);
  if (GetParam().durable) unsetenv("ISAMSYNC");
  else setenv("ISAMSYNC", "off", 1);
  uint64_t quickTaken = 0, wholeTaken = 0;
  std::string quick = Run(dir_ + "/Quick", true, &quickTaken);
  std::string whole = Run(dir_ + "/Whole", false, &wholeTaken);
  EXPECT_EQ(wholeTaken, 0u);
  EXPECT_GT(quickTaken, 2000u);  // most of the 4,300 steps
  ASSERT_EQ(quick.size(), whole.size());
  size_t line = 0;
  for (size_t i = 0; i < quick.size(); ++i) {
    if (quick[i] != whole[i]) {
      size_t from = quick.rfind('\n', i) + 1;
      FAIL() << "call " << line << " differs: quick step\n" << quick.substr(from, quick.find('\n', i) - from)
             << "\nwhole call\n" << whole.substr(from, whole.find('\n', i) - from);
    }
    if (quick[i] == '\n') ++line;
  }
  EXPECT_EQ(ReadAll(dir_ + "/Quick.idx"), ReadAll(dir_ + "/Whole.idx"));
  EXPECT_EQ(ReadAll(dir_ + "/Quick.dat"), ReadAll(dir_ + "/Whole.dat"));
}

// A held run's quick steps count towards its turn as whole calls do: with a
// turn every 4 calls, every fifth read of a scan is a whole call (the turn's
// look at the clock is only on every 16th quick step; the count is on each).
TEST_F(QuickStep, StepsOfAHeldRunCountTowardsItsTurn) {
  setenv("ISAMSYNC", "off", 1);
  std::string base = dir_ + "/Turns";
  keydesc pk = PrimaryKey();
  int a = isbuild(base.c_str(), kRecLen, &pk, ISINOUT + ISEXCLLOCK);
  ASSERT_GE(a, 0) << iserrno;
  for (uint32_t t = 0; t < 700; ++t) {
    Rec r(t, "Piano", "stored");
    ASSERT_EQ(iswrite(a, r.b), 0) << iserrno;
  }
  ASSERT_EQ(isclose(a), 0);
  isam_detail::HeldReadCallsForTest(4);
  int f = isopen(base.c_str(), ISINPUT + ISAUTOLOCK);
  ASSERT_GE(f, 0) << iserrno;
  ASSERT_EQ(isholdreads(f, 1), 0);
  Rec r;
  ASSERT_EQ(isstart(f, &pk, 0, r.b, ISFIRST), 0);
  uint64_t before = isam_detail::QuickStepsTakenForTest();
  uint64_t reads = 0;
  while (isread(f, r.b, ISNEXT) == 0) ++reads;
  EXPECT_EQ(iserrno, kIsamEndOfFile);
  uint64_t quick = isam_detail::QuickStepsTakenForTest() - before;
  isam_detail::HeldReadCallsForTest(0);
  EXPECT_EQ(reads, 700u);
  EXPECT_GT(quick, reads / 2) << "the steps should be quick between turns";
  EXPECT_GE(reads - quick, reads / 6) << "quick steps that do not count towards the turn";
  EXPECT_EQ(isclose(f), 0);
}

INSTANTIATE_TEST_SUITE_P(Pools, QuickStep,
                         ::testing::Values(Case{"SmallPoolDurable", "4", true, ISEXCLLOCK},
                                           Case{"DefaultPoolNoLog", "8", false, ISEXCLLOCK},
                                           Case{"HeldRunDurable", "4", true, ISAUTOLOCK},
                                           Case{"HeldRunNoLog", "8", false, ISAUTOLOCK}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
