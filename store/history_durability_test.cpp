// The history is as durable as the change it records: power cuts on the
// ISAM layer's in-memory file system. A step shown as done is undone after
// any cut to the records before it, and an undo cut at any call of the file
// system is, once the next history call has run, whole or not at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "isam/testing/io_doubles.h"
#include "store/history.h"
#include "store/patch_store.h"

namespace store {

namespace {

using isam_detail::FaultyIo;
using isam_detail::IoKind;
using isam_detail::MemFs;

PatchRecord Patch(uint8_t seed, const char* description) {
  PatchRecord r{};
  for (int i = 0; i < 16; ++i) r.tone[i] = uint8_t((seed * 11 + i * 5) & 0x7F);
  r.tone[16] = 0x09;
  r.tone[17] = seed & 0x1F;
  std::snprintf(r.instrument, sizeof r.instrument, "Strings");
  std::snprintf(r.description, sizeof r.description, "%s", description);
  return r;
}

std::vector<Slot> Records(int fd) {
  std::vector<Slot> out;
  PatchRecord r{};
  for (int mode = ISFIRST; isread(fd, reinterpret_cast<char*>(&r), mode) >= 0; mode = ISNEXT)
    out.push_back(SlotOf(r));
  return out;
}

class HistoryDurability : public ::testing::Test {
 protected:
  void SetUp() override {
    // CreatePatchFile looks for a pair in the real folder first: an empty one.
    dir_ = std::filesystem::temp_directory_path() / ("polykeep-hdur-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    isam_detail::SetIo(nullptr);
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  // A new library on fs, open.
  int Create(MemFs& fs) {
    isam_detail::SetIo(&fs);
    int fd = -1;
    EXPECT_EQ(CreatePatchFile(kPatchFileName, &fd), nullptr) << iserrno;
    return fd;
  }
  std::filesystem::path dir_, old_;
};

void Save(int fd, const PatchRecord& r) {
  PatchRecord copy = r;
  PatchOutcome o = WritePatch(fd, &copy).outcome;
  ASSERT_TRUE(o == PatchOutcome::kSaved || o == PatchOutcome::kResaved);
}

void Bulk(int fd, int count) {
  BeginStep(fd, "Bulk save");
  for (int i = 0; i < count; ++i) {
    PatchRecord r = Patch(uint8_t(40 + i), "A11 10:00 25/12/26");
    ASSERT_EQ(WriteNewPatch(fd, &r).outcome, PatchOutcome::kSaved);
  }
  EndStep(fd);
}

struct StepCase {
  const char* name;
  std::function<void(int)> before, step;
};

const StepCase kSteps[] = {
    {"save", [](int) {}, [](int fd) { Save(fd, Patch(1, "Slow pad")); }},
    {"resave", [](int fd) { Save(fd, Patch(1, "Slow pad")); },
     [](int fd) { Save(fd, Patch(1, "Fast pad")); }},
    {"erase", [](int fd) { Save(fd, Patch(1, "Slow pad")); },
     [](int fd) {
       PatchRecord r = Patch(1, "");
       ASSERT_EQ(DeletePatch(fd, &r).outcome, PatchOutcome::kErased);
     }},
    {"bulk save of 8", [](int fd) { Save(fd, Patch(1, "Slow pad")); }, [](int fd) { Bulk(fd, 8); }},
};

TEST_F(HistoryDurability, AStepShownDoneIsUndoneAfterAPowerCut) {
  for (const StepCase& c : kSteps) {
    SCOPED_TRACE(c.name);
    MemFs fs;
    int fd = Create(fs);
    ASSERT_GE(fd, 0);
    c.before(fd);
    std::vector<Slot> before = Records(fd);
    c.step(fd);
    ASSERT_TRUE(fs.Exists("DadoZado.hst"));
    std::vector<std::unique_ptr<MemFs>> cuts;
    cuts.push_back(fs.CrashKeepingNothing());
    std::mt19937 rng(7);
    for (int i = 0; i < 12; ++i) cuts.push_back(fs.Crash(rng));
    isclose(fd);
    for (size_t i = 0; i < cuts.size(); ++i) {
      SCOPED_TRACE("cut " + std::to_string(i));
      isam_detail::SetIo(cuts[i].get());
      int f = OpenPatchFile(kPatchFileName);
      ASSERT_GE(f, 0) << iserrno;
      HistoryResult r = UndoStep(f);
      EXPECT_EQ(r.outcome, HistoryOutcome::kDone);
      EXPECT_EQ(Records(f), before);
      isclose(f);
    }
    isam_detail::SetIo(nullptr);
  }
}

// The negative control is built in: some of the cuts, looked at before the
// next history call, hold the undo half done.
TEST_F(HistoryDurability, AnUndoCutAtAnyCallIsWholeOrNotAtAll) {
  MemFs fs;
  int fd = Create(fs);
  ASSERT_GE(fd, 0);
  Save(fd, Patch(1, "Slow pad"));
  std::vector<Slot> before = Records(fd);
  Bulk(fd, 8);
  std::vector<Slot> after = Records(fd);
  ASSERT_TRUE(fs.Exists("DadoZado.hst"));
  FaultyIo io(fs);
  std::vector<std::unique_ptr<MemFs>> cuts;
  std::mt19937 rng(11);
  std::function<void(uint64_t, IoKind)> hook = [&](uint64_t, IoKind) {
    cuts.push_back(fs.CrashKeepingNothing());
    cuts.push_back(fs.Crash(rng));
  };
  io.OnCall(&hook);
  isam_detail::SetIo(&io);
  ASSERT_EQ(UndoStep(fd).outcome, HistoryOutcome::kDone);
  io.OnCall(nullptr);
  isam_detail::SetIo(&fs);
  isclose(fd);
  ASSERT_GT(cuts.size(), 16u);
  int half = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE("cut " + std::to_string(i));
    isam_detail::SetIo(cuts[i].get());
    int f = OpenPatchFile(kPatchFileName);
    ASSERT_GE(f, 0) << iserrno;
    std::vector<Slot> seen = Records(f);
    if (seen != before && seen != after) ++half;
    ASSERT_TRUE(SettleHistory(f)) << iserrno;
    std::vector<Slot> now = Records(f);
    ASSERT_TRUE(now == before || now == after);
    std::vector<HistoryStep> steps;
    std::string error;
    ASSERT_TRUE(ReadHistory(f, &steps, &error)) << error;
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().undone, now == before);
    // And the other way is open.
    HistoryResult r = steps.back().undone ? RedoStep(f) : UndoStep(f);
    EXPECT_EQ(r.outcome, HistoryOutcome::kDone);
    EXPECT_EQ(Records(f), steps.back().undone ? after : before);
    isclose(f);
  }
  isam_detail::SetIo(nullptr);
  EXPECT_GT(half, 0) << "no cut fell inside the undo";
}

}  // namespace

}  // namespace store
