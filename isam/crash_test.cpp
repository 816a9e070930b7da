// Power cuts at every file-system call of the isam layer, on the in-memory
// file system: after the next open the pair must hold exactly the records
// of some prefix of the calls that includes every call that had returned,
// and the checker must find it clean. The same images opened without their
// log must fail that check somewhere (the negative control: without the
// log, the images are what a layer writing in place would leave).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "isam/testing/io_doubles.h"
#include "check/check.h"
#include "isam/testing/durability_util.h"

namespace isam_detail {
void SetLogCheckpointForTest(long bytes);
}

namespace {

using namespace durability;
using isam_detail::FaultyIo;
using isam_detail::IoKind;
using isam_detail::MemFs;

const std::string kBase = "/m/DadoZado";

struct Image {
  std::shared_ptr<MemFs> fs;
  size_t returned;  // changing calls that had returned
  bool inCall;      // a changing call was running
};

// Checks one image: what the next open finds, and the checker after close.
// Returns "" or what was wrong.
std::string CheckImage(MemFs& fs, const std::vector<Model>& states, const Image& im) {
  isam_detail::SetIo(&fs);
  std::optional<Model> got = ReadBack(kBase);
  isam_detail::SetIo(nullptr);
  if (!got) return "the pair does not open or read back (" + std::to_string(iserrno) + ")";
  bool matches = *got == states[im.returned] || (im.inCall && *got == states[im.returned + 1]);
  if (!matches) return "records differ after " + std::to_string(im.returned) + " calls: " + Describe(*got);
  isamcheck::Bytes idx, dat;
  if (!fs.Get(kBase + ".idx", idx) || !fs.Get(kBase + ".dat", dat)) return "a file is missing";
  isamcheck::CheckResult r = isamcheck::CheckImages(kBase, idx, dat);
  isamcheck::Bytes sums;
  std::string note;
  bool haveSums = fs.Get(kBase + ".sum", sums);
  isamcheck::CheckSums(kBase, idx, dat, haveSums ? &sums : nullptr, &r, &note);
  if (!r.Clean()) return "checker: " + r.problems.front();
  if (fs.Exists(kBase + ".log")) return "a log is left after close";
  return "";
}

class PowerCut : public ::testing::Test {
 protected:
  void TearDown() override {
    isam_detail::SetIo(nullptr);
    isam_detail::SetLogCheckpointForTest(2 << 20);
  }

  // Runs `calls` random changes (closing and reopening every reopenEvery),
  // cutting the power before every call of the file system (and inside
  // every durable write) or before
  // `sample` random ones, with `cuts` random images each beside the one that
  // keeps only what was synced and the one that keeps everything.
  void Run(uint32_t seed, int calls, int reopenEvery, int sample, int cuts, int mode) {
    MemFs fs;
    isam_detail::SetIo(&fs);
    ASSERT_TRUE(CreatePair(kBase));
    FaultyIo io(fs);
    isam_detail::SetIo(&io);
    std::mt19937 rng(seed);
    std::vector<Model> states(1);
    std::vector<Image> images;
    size_t returned = 0;
    bool inCall = false;
    std::vector<uint64_t> points;  // the calls of the file system to cut before; empty: all
    std::function<void(uint64_t, IoKind)> hook = [&](uint64_t n, IoKind) {
      if (!points.empty() && !std::binary_search(points.begin(), points.end(), n)) return;
      images.push_back({std::shared_ptr<MemFs>(fs.CrashKeepingNothing()), returned, inCall});
      images.push_back({std::shared_ptr<MemFs>(fs.Clone()), returned, inCall});
      for (int i = 0; i < cuts; ++i) images.push_back({std::shared_ptr<MemFs>(fs.Crash(rng)), returned, inCall});
    };
    // A power cut inside a durable write, its bytes written but not yet
    // synced: any of its sectors may be kept, one of them torn.
    std::function<void()> during = [&] { hook(io.Calls(), IoKind::PWriteDurable); };
    auto workload = [&](bool record) {
      std::mt19937 steps(seed * 7 + 1);
      Model m;
      int fd = isopen(kBase.c_str(), mode);
      if (fd < 0) return uint64_t(0);
      for (int i = 0; i < calls; ++i) {
        if (reopenEvery && i % reopenEvery == reopenEvery - 1) {
          isclose(fd);
          fd = isopen(kBase.c_str(), mode);
          if (fd < 0) return uint64_t(0);
        }
        Step s = NextStep(steps, uint32_t(i + 1), 40);
        bool want = Expected(s, m);
        inCall = true;
        bool ok = Perform(fd, s);
        inCall = false;
        EXPECT_EQ(ok, want) << "call " << i << " iserrno " << iserrno;
        if (ok) ApplyToModel(s, m);
        if (record) {
          states.push_back(m);
          ++returned;
        }
      }
      isclose(fd);
      return io.Calls();
    };
    if (sample > 0) {
      // A first run without cuts counts the calls of the file system; the
      // same workload then runs again on the same starting pair.
      std::unique_ptr<MemFs> start = fs.Clone();
      uint64_t total = workload(false);
      ASSERT_GT(total, 0u);
      for (int i = 0; i < sample; ++i) points.push_back(1 + rng() % total);
      std::sort(points.begin(), points.end());
      fs = std::move(*start);
      io.ResetCounts();
    }
    io.OnCall(&hook);
    fs.DuringDurableWrites(&during);
    workload(true);
    io.OnCall(nullptr);
    fs.DuringDurableWrites(nullptr);
    isam_detail::SetIo(nullptr);
    ASSERT_GT(images.size(), 10u);

    size_t bad = 0, badWithoutLog = 0;
    for (const Image& im : images) {
      // The negative control first, on a copy: the same cut without the log.
      std::unique_ptr<MemFs> copy = im.fs->Clone();
      copy->Unlink((kBase + ".log").c_str());
      if (!CheckImage(*copy, states, im).empty()) ++badWithoutLog;
      std::string why = CheckImage(*im.fs, states, im);
      if (!why.empty() && ++bad < 5) ADD_FAILURE() << "image after " << im.returned << " calls: " << why;
    }
    EXPECT_EQ(bad, 0u) << "of " << images.size() << " images";
    EXPECT_GT(badWithoutLog, images.size() / 20) << "the log should be what saves these pairs";
    RecordProperty("images", int(images.size()));
    RecordProperty("badWithoutLog", int(badWithoutLog));
  }
};

// The plain build runs every seed of these loops; under a sanitizer, where
// a run costs several times as much, only the first.
#ifdef POLYKEEP_SANITIZED
constexpr bool kFirstSeedOnly = true;
#else
constexpr bool kFirstSeedOnly = false;
#endif

TEST_F(PowerCut, AtEveryCallOfShortRuns) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    if (kFirstSeedOnly && seed > 1) break;
    SCOPED_TRACE(seed);
    Run(seed, 14, 0, 0, 2, ISINOUT + ISAUTOLOCK);
    Run(seed + 10, 14, 5, 0, 2, ISINOUT + ISEXCLLOCK);
  }
  // Held exclusively from first call to last: every block waits in memory
  // until the close, and only the log has the calls before it.
  Run(20, 14, 0, 0, 2, ISINOUT + ISEXCLLOCK);
}

// A machine stopped after a dozen saves had returned, with only the log
// synced; the next open replays it and is itself cut before each of its
// calls of the file system. Whatever each cut keeps, every save is there
// afterwards: the log may be reset only once the pair's writes are synced.
TEST_F(PowerCut, DuringTheReplayAtOpen) {
  MemFs fs;
  isam_detail::SetIo(&fs);
  ASSERT_TRUE(CreatePair(kBase));
  Model m;
  int fd = isopen(kBase.c_str(), ISINOUT + ISAUTOLOCK);
  ASSERT_GE(fd, 0);
  std::mt19937 steps(31);
  for (uint32_t i = 0; i < 12; ++i) {
    Step s = NextStep(steps, i + 1, 40);
    s.kind = 0;
    if (Perform(fd, s)) ApplyToModel(s, m);
  }
  ASSERT_GT(m.size(), 5u);
  std::unique_ptr<MemFs> stopped = fs.CrashKeepingNothing();
  isclose(fd);  // on the machine before the cut, which is gone

  FaultyIo io(*stopped);
  isam_detail::SetIo(&io);
  std::mt19937 rng(32);
  std::vector<std::shared_ptr<MemFs>> images;
  std::function<void(uint64_t, IoKind)> hook = [&](uint64_t, IoKind) {
    images.emplace_back(stopped->CrashKeepingNothing());
    for (int i = 0; i < 3; ++i) images.emplace_back(stopped->Crash(rng));
  };
  std::function<void()> during = [&] { hook(0, IoKind::PWriteDurable); };
  io.OnCall(&hook);
  stopped->DuringDurableWrites(&during);
  fd = isopen(kBase.c_str(), ISINOUT + ISAUTOLOCK);
  io.OnCall(nullptr);
  stopped->DuringDurableWrites(nullptr);
  EXPECT_GE(fd, 0) << iserrno;
  isclose(fd);
  isam_detail::SetIo(nullptr);
  ASSERT_GT(images.size(), 20u);

  std::vector<Model> states{m};
  size_t bad = 0;
  for (auto& im : images) {
    std::string why = CheckImage(*im, states, Image{im, 0, false});
    if (!why.empty() && ++bad < 4) ADD_FAILURE() << why;
  }
  EXPECT_EQ(bad, 0u) << "of " << images.size() << " images";
}

// The replay writes each block as the log's last record left it, and skips
// one the file holds already. A block that ends all zeros is not "held" by
// a file that stops before it: the replay must still make the file that
// long, or the dictionary counts record slots past the end of the data file
// and the next open refuses the pair as damaged. Two records saved and both
// deleted, the last one last (its slot is given back, the first one's stays
// counted, free), with only the log synced, is the shortest way there.
TEST_F(PowerCut, ASlotLeftFreeBeyondTheDataFileIsReplayed) {
  MemFs fs;
  isam_detail::SetIo(&fs);
  ASSERT_TRUE(CreatePair(kBase));
  int fd = isopen(kBase.c_str(), ISINOUT + ISAUTOLOCK);
  ASSERT_GE(fd, 0) << iserrno;
  Rec a(1, "Piano", 1), b(2, "Organ", 1);
  ASSERT_EQ(iswrite(fd, a.b), 0) << iserrno;
  ASSERT_EQ(iswrite(fd, b.b), 0) << iserrno;
  ASSERT_EQ(isdelete(fd, a.b), 0) << iserrno;
  ASSERT_EQ(isdelete(fd, b.b), 0) << iserrno;
  std::unique_ptr<MemFs> cut = fs.CrashKeepingNothing();
  isclose(fd);  // on the machine before the cut, which is gone

  Rec c(3, "Bass", 1);
  std::vector<Model> states{Model{}, Model{{3, c}}};
  EXPECT_EQ(CheckImage(*cut, states, Image{nullptr, 0, false}), "");
  // And the pair takes the next save (into the free slot it kept).
  isam_detail::SetIo(cut.get());
  fd = isopen(kBase.c_str(), ISINOUT + ISAUTOLOCK);
  ASSERT_GE(fd, 0) << iserrno;
  EXPECT_EQ(iswrite(fd, c.b), 0) << iserrno;
  EXPECT_EQ(isclose(fd), 0);
  EXPECT_EQ(CheckImage(*cut, states, Image{nullptr, 1, false}), "");
}

TEST_F(PowerCut, AtRandomCallsOfLongRunsWithCheckpoints) {
  isam_detail::SetLogCheckpointForTest(6000);  // a checkpoint every few calls
  for (uint32_t seed : {4u, 5u}) {
    if (kFirstSeedOnly && seed > 4) break;
    SCOPED_TRACE(seed);
    Run(seed, 400, 97, 150, 3, ISINOUT + ISAUTOLOCK);
  }
  Run(6, 400, 0, 150, 3, ISINOUT + ISEXCLLOCK);
}

}  // namespace
