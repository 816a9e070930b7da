// The history of changes: every kind of step undone and redone back to the
// same records, refused when a record was changed since, whole or nothing
// when a change fails halfway, the redoable steps dropped by a new change,
// the bound kept, damage passed over, and the sequence's takes.
#include "store/history.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "isam/testing/io_doubles.h"
#include "store/patch_file_test_support.h"
#include "store/patch_store.h"

namespace store {

namespace {

using patch_file_test::PatchFile;
using patch_file_test::Tone;

PatchRecord Named(uint8_t seed, const char* instrument, const char* description) {
  PatchRecord r = Tone(seed);
  std::snprintf(r.instrument, sizeof r.instrument, "%s", instrument);
  std::snprintf(r.description, sizeof r.description, "%s", description);
  return r;
}

// Every record of the file, in tone order, as the data file holds it.
std::vector<Slot> Records(int fd) {
  std::vector<Slot> out;
  PatchRecord r{};
  for (int mode = ISFIRST; isread(fd, reinterpret_cast<char*>(&r), mode) >= 0; mode = ISNEXT)
    out.push_back(SlotOf(r));
  return out;
}

std::vector<HistoryStep> Steps(int fd) {
  std::vector<HistoryStep> steps;
  std::string error;
  EXPECT_TRUE(ReadHistory(fd, &steps, &error)) << error;
  return steps;
}

// Changes a record as another program without a history would.
void RewriteElsewhere(int fd, PatchRecord r, const char* description) {
  PatchRecord stored = r;
  ASSERT_EQ(isread(fd, reinterpret_cast<char*>(&stored), ISEQUAL), 0);
  std::snprintf(stored.description, sizeof stored.description, "%s", description);
  ASSERT_EQ(isrewcurr(fd, reinterpret_cast<char*>(&stored)), 0);
}

std::string FileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const char* path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class History : public PatchFile {
 protected:
  void SetUp() override {
    PatchFile::SetUp();
    unsetenv("POLYKEEP_HISTORY_STEPS");
    SetSequenceFileForHistory("DadoZado.seq");
  }
  void TearDown() override {
    isam_detail::SetIo(nullptr);
    unsetenv("POLYKEEP_HISTORY_STEPS");
    PatchFile::TearDown();
  }
  void Save(const PatchRecord& r) {
    PatchRecord copy = r;
    PatchOutcome o = WritePatch(fd_, &copy).outcome;
    ASSERT_TRUE(o == PatchOutcome::kSaved || o == PatchOutcome::kResaved);
  }
  void Bulk(const char* text, int first, int count) {
    BeginStep(fd_, text);
    for (int i = 0; i < count; ++i) {
      PatchRecord r = Named(uint8_t(first + i), "Bulk save", "A11 10:00 25/12/26");
      PatchOutcome o = WriteNewPatch(fd_, &r).outcome;
      ASSERT_TRUE(o == PatchOutcome::kSaved || o == PatchOutcome::kOnFile);
    }
    EndStep(fd_);
  }
};

TEST_F(History, EveryKindOfStepIsUndoneAndRedoneToTheSameRecords) {
  struct Case {
    const char* name;
    std::function<void()> before;  // what the library holds first
    std::function<void()> step;
    const char* title;
  } cases[] = {
      {"save", [] {},
       [this] { Save(Named(1, "Strings", "Slow pad")); }, "Saved Strings: Slow pad"},
      {"resave", [this] { Save(Named(1, "Strings", "Slow pad")); },
       [this] { Save(Named(1, "Brass", "Fast stab")); }, "Resaved Brass: Fast stab"},
      {"erase", [this] { Save(Named(1, "Strings", "Slow pad")); },
       [this] {
         PatchRecord r = Tone(1);
         ASSERT_EQ(DeletePatch(fd_, &r).outcome, PatchOutcome::kErased);
       },
       "Erased Strings: Slow pad"},
      {"bulk save of 20", [this] { Save(Named(90, "Keys", "Before")); },
       [this] { Bulk("Bulk save", 1, 20); }, "Bulk save (20 patches)"},
      // Three of the ten are on file already: the step holds the seven it stored.
      {"import", [this] { Bulk("Imported old.syx", 1, 3); },
       [this] { Bulk("Imported bank.syx", 1, 10); }, "Imported bank.syx (7 patches)"},
      // Changes made otherwise (a restore's swap), recorded afterwards.
      {"a recorded swap", [this] { Save(Named(1, "Strings", "Old")); },
       [this] {
         PatchRecord old = Named(1, "Strings", "Old"), renamed = Named(1, "Strings", "New"),
                     added = Named(2, "Keys", "Added");
         RewriteElsewhere(fd_, old, "New");
         ASSERT_EQ(iswrite(fd_, reinterpret_cast<char*>(&added)), 0);
         HistoryItem first, second;
         first.before = SlotOf(old);
         first.after = SlotOf(renamed);
         second.after = SlotOf(added);
         ASSERT_TRUE(RecordChanges(fd_, "Restored backup", {first, second}));
       },
       "Restored backup (2 patches)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.before();
    size_t stepsBefore = Steps(fd_).size();
    std::vector<Slot> before = Records(fd_);
    c.step();
    std::vector<Slot> after = Records(fd_);
    ASSERT_NE(before, after);
    std::vector<HistoryStep> steps = Steps(fd_);
    ASSERT_EQ(steps.size(), stepsBefore + 1);
    EXPECT_EQ(steps.back().Title(), c.title);
    EXPECT_FALSE(steps.back().undone);

    for (int round = 0; round < 2; ++round) {
      HistoryResult undone = UndoStep(fd_);
      ASSERT_EQ(undone.outcome, HistoryOutcome::kDone);
      EXPECT_EQ(undone.step.Title(), c.title);
      EXPECT_EQ(Records(fd_), before);
      EXPECT_TRUE(Steps(fd_).back().undone);
      HistoryResult redone = RedoStep(fd_);
      ASSERT_EQ(redone.outcome, HistoryOutcome::kDone);
      EXPECT_EQ(Records(fd_), after);
      EXPECT_FALSE(Steps(fd_).back().undone);
    }
    EXPECT_EQ(RedoStep(fd_).outcome, HistoryOutcome::kNothing);
    // Closed and opened again, as by a later run: still undone the same way.
    Reopen();
    ASSERT_EQ(UndoStep(fd_).outcome, HistoryOutcome::kDone);
    EXPECT_EQ(Records(fd_), before);
  }
}

TEST_F(History, TheUndonePatchIsWhatThePanelShows) {
  Save(Named(1, "Strings", "Slow pad"));
  PatchRecord r = Tone(1);
  ASSERT_EQ(DeletePatch(fd_, &r).outcome, PatchOutcome::kErased);
  HistoryResult undone = UndoStep(fd_);
  ASSERT_EQ(undone.outcome, HistoryOutcome::kDone);
  ASSERT_TRUE(undone.hasRecord);
  EXPECT_TRUE(undone.onFile);
  EXPECT_STREQ(undone.record.description, "Slow pad");
  EXPECT_STREQ(undone.record.instrument, "Strings");
  // The undo of the save takes the patch off the file: the tone stays, its texts go.
  ASSERT_EQ(UndoStep(fd_).outcome, HistoryOutcome::kDone);
  HistoryResult gone = RedoStep(fd_);
  ASSERT_EQ(gone.outcome, HistoryOutcome::kDone);
  gone = UndoStep(fd_);
  EXPECT_TRUE(gone.hasRecord);
  EXPECT_FALSE(gone.onFile);
  EXPECT_EQ(std::memcmp(gone.record.tone, Tone(1).tone, sizeof gone.record.tone), 0);
  EXPECT_STREQ(gone.record.description, "");
}

TEST_F(History, AStepChangedSinceByAnotherProgramIsRefusedWhole) {
  struct Case {
    const char* name;
    std::function<void()> step;
    std::function<void()> elsewhere;  // a change the history does not know
  } cases[] = {
      {"a resaved patch rewritten", [this] { Save(Named(1, "Brass", "New")); },
       [this] { RewriteElsewhere(fd_, Tone(1), "Someone else's"); }},
      {"an erased patch stored again",
       [this] {
         PatchRecord r = Tone(1);
         ASSERT_EQ(DeletePatch(fd_, &r).outcome, PatchOutcome::kErased);
       },
       [this] {
         PatchRecord r = Named(1, "Organ", "Stored again");
         ASSERT_EQ(iswrite(fd_, reinterpret_cast<char*>(&r)), 0);
       }},
      {"a saved patch erased elsewhere", [this] { Save(Named(2, "Keys", "Gone")); },
       [this] {
         PatchRecord r = Tone(2);
         ASSERT_EQ(isdelete(fd_, reinterpret_cast<char*>(&r)), 0);
       }},
      {"one patch of a bulk save rewritten", [this] { Bulk("Bulk save", 10, 20); },
       [this] { RewriteElsewhere(fd_, Tone(25), "Renamed"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Save(Named(1, "Strings", "Old"));
    c.step();
    c.elsewhere();
    std::vector<Slot> records = Records(fd_);
    std::string annex = FileText("DadoZado.hst");
    HistoryResult r = UndoStep(fd_);
    EXPECT_EQ(r.outcome, HistoryOutcome::kChangedSince);
    EXPECT_EQ(Records(fd_), records) << "nothing changed";
    EXPECT_EQ(FileText("DadoZado.hst"), annex) << "nothing recorded";
    EXPECT_FALSE(Steps(fd_).back().undone);
  }
}

TEST_F(History, ANewChangeAfterUndosDropsTheStepsThatCouldBeRedone) {
  Save(Named(1, "Strings", "A"));
  Save(Named(2, "Strings", "B"));
  Save(Named(3, "Strings", "C"));
  ASSERT_EQ(UndoStep(fd_).outcome, HistoryOutcome::kDone);
  ASSERT_EQ(UndoStep(fd_).outcome, HistoryOutcome::kDone);
  Save(Named(4, "Strings", "D"));
  EXPECT_EQ(RedoStep(fd_).outcome, HistoryOutcome::kNothing);
  std::vector<HistoryStep> steps = Steps(fd_);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].text, "Saved Strings: A");
  EXPECT_EQ(steps[1].text, "Saved Strings: D");
  // The numbers go on: the dropped steps had theirs.
  EXPECT_EQ(steps[0].number, 1);
  EXPECT_EQ(steps[1].number, 4);
  HistoryResult r = UndoStep(fd_);
  EXPECT_EQ(r.step.text, "Saved Strings: D");
  r = UndoStep(fd_);
  EXPECT_EQ(r.step.text, "Saved Strings: A");
  EXPECT_TRUE(Records(fd_).empty());
  EXPECT_EQ(UndoStep(fd_).outcome, HistoryOutcome::kNothing);
}

TEST_F(History, ARefusedChangeLeavesNoStep) {
  for (bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "with the journal" : "ISAMSYNC=off");
    TearDown();
    if (!journal) setenv("ISAMSYNC", "off", 1);
    SetUp();
    Save(Named(1, "Strings", "A"));
    // Refused by the layer (the descriptor closed): nothing happened, so
    // there is nothing to undo.
    isclose(fd_);
    int closed = fd_;
    PatchRecord r = Named(2, "Strings", "B");
    EXPECT_EQ(WritePatch(closed, &r).outcome, PatchOutcome::kFailed);
    Reopen();
    // A write refused as a duplicate after its entry was staged: the call
    // drops the entry, and the next change carries only its own.
    PatchRecord twin = Named(1, "Strings", "Twin");
    ASSERT_NE(history_detail::StageChange(fd_, Slot{}, SlotOf(twin), "Saved twin"), 0u);
    ASSERT_EQ(iswrite(fd_, reinterpret_cast<char*>(&twin)), -1);
    Save(Named(3, "Strings", "C"));
    std::vector<HistoryStep> steps = Steps(fd_);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].text, "Saved Strings: A");
    EXPECT_EQ(steps[1].text, "Saved Strings: C");
    unsetenv("ISAMSYNC");
  }
}

// Another program's step between two patches of a bulk save (another
// descriptor here): the bulk save becomes two steps, each undone and redone
// on its own, in order.
TEST_F(History, AStepOfAnotherProgramSplitsABulkSave) {
  int other = OpenPatchFile(kPatchFileName);
  ASSERT_GE(other, 0);
  BeginStep(fd_, "Bulk save");
  PatchRecord first = Named(1, "Bulk save", "A11"), second = Named(2, "Bulk save", "A12");
  ASSERT_EQ(WriteNewPatch(fd_, &first).outcome, PatchOutcome::kSaved);
  PatchRecord theirs = Named(50, "Organ", "Theirs");
  ASSERT_EQ(WritePatch(other, &theirs).outcome, PatchOutcome::kSaved);
  ASSERT_EQ(WriteNewPatch(fd_, &second).outcome, PatchOutcome::kSaved);
  EndStep(fd_);
  std::vector<HistoryStep> steps = Steps(fd_);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].text, "Bulk save");
  EXPECT_EQ(steps[1].text, "Saved Organ: Theirs");
  EXPECT_EQ(steps[2].text, "Bulk save");
  std::vector<size_t> counts;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(UndoStep(other).outcome, HistoryOutcome::kDone);
    counts.push_back(Records(fd_).size());
  }
  EXPECT_EQ(counts, (std::vector<size_t>{2, 1, 0}));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(RedoStep(fd_).outcome, HistoryOutcome::kDone);
  EXPECT_EQ(Records(fd_).size(), 3u);
  for (const HistoryStep& step : Steps(fd_)) EXPECT_FALSE(step.undone);
  isclose(other);
}

// The history rides in the change's own log record: a save, a resave and an
// erase each make as many durable writes and syncs as the bare layer call.
TEST_F(History, AChangeCostsNoSyncOfItsOwn) {
  auto syncs = [](isam_detail::FaultyIo& io) {
    using isam_detail::IoKind;
    return io.Calls(IoKind::PWriteDurable) + io.Calls(IoKind::Fsync) + io.Calls(IoKind::Fdatasync);
  };
  struct Case {
    const char* name;
    std::function<void()> bare, stored;  // the layer call alone; the store's
  } cases[] = {
      {"save",
       [this] {
         PatchRecord r = Named(1, "Strings", "Bare");
         ASSERT_EQ(iswrite(fd_, reinterpret_cast<char*>(&r)), 0);
       },
       [this] { Save(Named(2, "Strings", "Stored")); }},
      {"resave", [this] { RewriteElsewhere(fd_, Tone(1), "Bare again"); },
       [this] { Save(Named(2, "Strings", "Stored again")); }},
      {"erase",
       [this] {
         PatchRecord r = Tone(1);
         ASSERT_EQ(isdelete(fd_, reinterpret_cast<char*>(&r)), 0);
       },
       [this] {
         PatchRecord r = Tone(2);
         ASSERT_EQ(DeletePatch(fd_, &r).outcome, PatchOutcome::kErased);
       }},
  };
  Save(Named(90, "Keys", "Warm"));  // the journal is made by the first change
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    isam_detail::FaultyIo io(isam_detail::PosixIo());
    isam_detail::SetIo(&io);
    c.bare();
    uint64_t bare = syncs(io);
    io.ResetCounts();
    c.stored();
    uint64_t stored = syncs(io);
    isam_detail::SetIo(nullptr);
    EXPECT_GE(bare, 1u);
    EXPECT_EQ(stored, bare);
  }
  EXPECT_EQ(Steps(fd_).size(), 4u);
}

// An undo whose third change fails: the first two are undone and its intent
// is on file, so the next history call finishes it, whole.
TEST_F(History, AnUndoCutOffHalfwayIsFinishedWholeOrNotAtAll) {
  for (bool changedMeanwhile : {false, true}) {
    SCOPED_TRACE(changedMeanwhile ? "a record changed before it is finished" : "finished");
    TearDown();
    SetUp();
    Bulk("Bulk save", 1, 5);
    std::vector<Slot> after = Records(fd_);
    isam_detail::FaultyIo io(isam_detail::PosixIo());
    io.FailAt(3, EIO, false, {isam_detail::IoKind::PWriteDurable});
    isam_detail::SetIo(&io);
    HistoryResult r = UndoStep(fd_);
    isam_detail::SetIo(nullptr);
    ASSERT_EQ(io.Failed(), 1u) << "the third change's log record failed";
    EXPECT_NE(r.outcome, HistoryOutcome::kDone);
    EXPECT_TRUE(r.unfinished);
    EXPECT_EQ(Records(fd_).size(), 3u) << "two of five undone";
    Reopen();
    if (changedMeanwhile) RewriteElsewhere(fd_, Tone(5), "Changed");
    ASSERT_TRUE(SettleHistory(fd_));
    std::vector<HistoryStep> steps = Steps(fd_);
    ASSERT_EQ(steps.size(), 1u);
    if (!changedMeanwhile) {
      EXPECT_TRUE(Records(fd_).empty());
      EXPECT_TRUE(steps[0].undone);
      ASSERT_EQ(RedoStep(fd_).outcome, HistoryOutcome::kDone);
      EXPECT_EQ(Records(fd_), after);
    } else {
      // Back to where it began, but for the other program's change.
      std::vector<Slot> now = Records(fd_);
      ASSERT_EQ(now.size(), 5u);
      int same = 0;
      for (size_t i = 0; i < now.size(); ++i) same += now[i] == after[i];
      EXPECT_EQ(same, 4);
      EXPECT_FALSE(steps[0].undone);
      EXPECT_EQ(UndoStep(fd_).outcome, HistoryOutcome::kChangedSince);
    }
  }
}

// A private step (an import into its copy): its records reach the annex
// only in whole entries, one as soon as an entry's worth is there and the
// rest as the step ends, and they read back as one step, undone and redone
// whole. A tone on file, or a change refused after its entry was staged,
// is no part of it.
TEST_F(History, APrivateStepReachesTheAnnexInWholeEntries) {
  // Held alone without the journal, as the copy is: 20,001 records take a
  // moment, not a minute.
  isclose(fd_);
  fd_ = isopen(kPatchFileName, ISINOUT + ISEXCLLOCK + ISNOLOG);
  ASSERT_GE(fd_, 0) << iserrno;
  Save(Named(200, "Keys", "Before"));
  int64_t mark = HistoryMark(fd_);
  BeginPrivateStep(fd_, "Imported bank.syx");
  PatchRecord onFile = Named(200, "Keys", "Before");
  EXPECT_EQ(WriteNewPatch(fd_, &onFile).outcome, PatchOutcome::kOnFile);
  PatchRecord twin = Named(200, "Keys", "Twin");
  ASSERT_NE(history_detail::StageChange(fd_, Slot{}, SlotOf(twin), "Saved twin"), 0u);
  ASSERT_EQ(iswrite(fd_, reinterpret_cast<char*>(&twin)), -1);
  constexpr int kMany = 20001;  // one more than an entry holds
  for (int i = 0; i < kMany; ++i) {
    PatchRecord r = Named(0, "Imported", "A11 bank.syx");
    r.tone[0] = uint8_t(i % 128);
    r.tone[1] = uint8_t(i / 128 % 128);
    r.tone[2] = uint8_t(i / 128 / 128 + 1);  // never the tones above
    ASSERT_EQ(WriteNewPatch(fd_, &r).outcome, PatchOutcome::kSaved) << i;
    if (i + 2 == kMany - 1) {
      EXPECT_EQ(HistoryMark(fd_), mark) << "nothing before an entry is whole";
    }
  }
  EXPECT_GT(HistoryMark(fd_), mark) << "the first entry went in when it was whole";
  int64_t whole = HistoryMark(fd_);
  ASSERT_TRUE(EndStep(fd_));
  EXPECT_GT(HistoryMark(fd_), whole);
  std::vector<HistoryStep> steps = Steps(fd_);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps.back().Title(), "Imported bank.syx (20001 patches)");
  ASSERT_EQ(UndoStep(fd_).outcome, HistoryOutcome::kDone);
  EXPECT_EQ(Records(fd_).size(), 1u);
  ASSERT_EQ(RedoStep(fd_).outcome, HistoryOutcome::kDone);
  EXPECT_EQ(Records(fd_).size(), size_t(kMany) + 1);
}

// The entries of a private step cannot be written: EndStep says so, with
// the reason, and the history has no part of the step.
TEST_F(History, APrivateStepWhoseEntriesFailIsSaid) {
  BeginPrivateStep(fd_, "Imported bank.syx");
  PatchRecord r = Named(1, "Strings", "A");
  ASSERT_EQ(WriteNewPatch(fd_, &r).outcome, PatchOutcome::kSaved);
  {
    patch_file_test::DiskRefusesWrites full(ENOSPC);
    EXPECT_FALSE(EndStep(fd_));
    EXPECT_EQ(iserrno, ENOSPC);
    EXPECT_GT(full.refused(), 0u);
  }
  EXPECT_TRUE(Steps(fd_).empty());
}

TEST_F(History, TheHistoryIsTrimmedToItsBoundNowAndThen) {
  setenv("POLYKEEP_HISTORY_STEPS", "5", 1);
  for (int i = 1; i <= 6; ++i) Save(Named(uint8_t(i), "Strings", "x"));
  ASSERT_TRUE(SettleHistory(fd_));
  EXPECT_EQ(Steps(fd_).size(), 6u) << "one over the bound is left for later";
  for (int i = 7; i <= 12; ++i) Save(Named(uint8_t(i), "Strings", "x"));
  auto size = std::filesystem::file_size("DadoZado.hst");
  ASSERT_TRUE(SettleHistory(fd_));
  EXPECT_LT(std::filesystem::file_size("DadoZado.hst"), size);
  std::vector<HistoryStep> steps = Steps(fd_);
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps.front().number, 8);
  EXPECT_EQ(steps.back().number, 12);
  HistoryResult r = UndoStep(fd_);
  ASSERT_EQ(r.outcome, HistoryOutcome::kDone);
  EXPECT_EQ(r.step.number, 12);
  EXPECT_EQ(Records(fd_).size(), 11u);
}

TEST_F(History, ADamagedEntryIsPassedOverAndTheOthersRead) {
  Save(Named(1, "Strings", "A"));
  auto first = std::filesystem::file_size("DadoZado.hst");
  Save(Named(2, "Strings", "B"));
  Save(Named(3, "Strings", "C"));
  std::string bytes = FileText("DadoZado.hst");
  bytes[first + 40] ^= 0x55;  // inside the second entry
  WriteText("DadoZado.hst", bytes);
  std::vector<HistoryStep> steps = Steps(fd_);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].text, "Saved Strings: A");
  EXPECT_EQ(steps[1].text, "Saved Strings: C");
}

TEST_F(History, ARecordedTakeIsUndoneToTheOneBefore) {
  struct Case {
    const char* name;
    bool hadSequence;
    size_t overflows;  // timing overflows at the end of the earlier take
  } cases[] = {{"over an earlier take", true, 0},
               {"the first take", false, 0},
               // An entry of many of the layer's side-file images.
               {"over an hour-long earlier take", true, 300000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::string old("\x00\x90\x3c\x40\x10\x80\x3c\x00", 8);
    old += std::string(c.overflows, '\xf8') + std::string("\x00\xfc", 2);
    if (c.hadSequence) WriteText("DadoZado.seq", old);
    WriteText("DadoZado.seq.new", "\xf8\x00\xfc");
    ASSERT_TRUE(RecordTake(fd_, "DadoZado.seq", "DadoZado.seq.new", "Recorded a sequence"));
    ASSERT_EQ(std::rename("DadoZado.seq.new", "DadoZado.seq"), 0);
    HistoryResult r = UndoStep(fd_);
    ASSERT_EQ(r.outcome, HistoryOutcome::kDone);
    EXPECT_EQ(r.step.Title(), "Recorded a sequence");
    EXPECT_FALSE(r.hasRecord);
    EXPECT_EQ(std::filesystem::exists("DadoZado.seq"), c.hadSequence);
    if (c.hadSequence) {
      EXPECT_EQ(FileText("DadoZado.seq"), old);
    }
    ASSERT_EQ(RedoStep(fd_).outcome, HistoryOutcome::kDone);
    EXPECT_EQ(FileText("DadoZado.seq"), "\xf8\x00\xfc");
    // A take the history does not know (another copy of the program).
    WriteText("DadoZado.seq", "\xf8\xf8\x00\xfc");
    EXPECT_EQ(UndoStep(fd_).outcome, HistoryOutcome::kChangedSince);
    EXPECT_EQ(FileText("DadoZado.seq"), "\xf8\xf8\x00\xfc");
  }
}

}  // namespace

}  // namespace store
