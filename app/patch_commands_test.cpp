// The patch commands as the user meets them: what each says on the message
// line and draws in the text fields, over a real patch file.
#include "app/patch_commands.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "isam/isam_io.h"
#include "isam/testing/test_deadline.h"
#include "midi/session_state.h"
#include "pc/console.h"
#include "screen/message.h"
#include "store/patch_file_test_support.h"
#include "store/patch_store.h"

namespace app {

namespace {

using store::PatchRecord;
using store::patch_file_test::DiskRefusesWrites;
using store::patch_file_test::OtherProgramHoldsTheFile;
using store::patch_file_test::Tone;

std::string Trimmed(const std::string& row) {
  size_t first = row.find_first_not_of(' ');
  size_t last = row.find_last_not_of(' ');
  return first == std::string::npos ? "" : row.substr(first, last - first + 1);
}

std::string MessageLine() { return Trimmed(pc::ScreenRowBytes(23)); }

std::string FieldText(int row) {
  std::string text = pc::ScreenRowBytes(row).substr(17, 60);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Runs each case as a command of its own: each must leave the given text on
// the message line (a command that ended the run would end the test).
struct CommandCase {
  const char* what;
  std::function<void()> run;
};
void ExpectEachSays(const std::vector<CommandCase>& cases, const std::string& text) {
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.what);
    screen::ClearMessageLine();
    c.run();
    EXPECT_EQ(MessageLine(), text);
  }
}

// On the headless console, with the session as at start-up.
template <class Base>
class OnScreen : public Base {
 protected:
  void SetUp() override {
    pc::ResetConsoleForTest();
    pc::SetTextMode();
    midi::sessionState = midi::SessionState{};
    Base::SetUp();
    midi::sessionState.patchValid = 1;
    midi::sessionState.instrumentSet = 1;
  }
};
using Commands = OnScreen<store::patch_file_test::PatchFile>;
using FullInstruments = OnScreen<store::patch_file_test::FullInstruments>;

// The refusal keeps its words, and a second line above the fields says
// which of the two is missing; the next message takes that line away.
TEST_F(Commands, SaveNeedsAValidPatchAndAnInstrument) {
  PatchRecord r = Tone(1);
  struct Case {
    int valid;
    int set;
    const char* detail;
  };
  const Case cases[] = {
      {0, 0, "No patch from the Juno yet, and no instrument set (I)"},
      {1, 0, "No instrument set: press I, type one and Enter"},
      {0, 1, "No patch from the Juno yet: select one on it"},
  };
  for (const Case& c : cases) {
    midi::sessionState.patchValid = int16_t(c.valid);
    midi::sessionState.instrumentSet = int16_t(c.set);
    SavePatch(fd_, &r);
    EXPECT_EQ(MessageLine(), "Can't Save: No valid Patch or Instrument must first be set");
    EXPECT_EQ(Trimmed(pc::ScreenRowBytes(20)), c.detail);
  }
  EXPECT_EQ(RecordCount(), 0);
  midi::sessionState.patchValid = 1;
  midi::sessionState.instrumentSet = 1;
  SavePatch(fd_, &r);
  EXPECT_EQ(MessageLine(), "Saved Patch");
  EXPECT_EQ(Trimmed(pc::ScreenRowBytes(20)), "");
}

TEST_F(Commands, SaveLookupResaveAndErase) {
  PatchRecord r = Tone(2);
  std::strcpy(r.instrument, "Piano");
  std::strcpy(r.description, "Warm");
  SavePatch(fd_, &r);
  EXPECT_EQ(MessageLine(), "Saved Patch");

  // The same tone data arriving again brings its texts onto the panel.
  PatchRecord again = Tone(2);
  EXPECT_EQ(LookupPatch(fd_, &again), 1);
  EXPECT_EQ(FieldText(21), "Piano");
  EXPECT_EQ(FieldText(22), "Warm");

  std::strcpy(again.description, "Warmer");
  SavePatch(fd_, &again);
  EXPECT_EQ(MessageLine(), "Resaved Patch");

  ErasePatch(fd_, &again);
  EXPECT_EQ(MessageLine(), "Erased Patch");
  EXPECT_EQ(FieldText(21), "");
  EXPECT_EQ(FieldText(22), "");
  ErasePatch(fd_, &again);
  EXPECT_EQ(MessageLine(), "Patch is not on file");

  // A tone not on file empties the fields.
  PatchRecord other = Tone(3);
  std::strcpy(other.instrument, "Bass");
  SavePatch(fd_, &other);
  ASSERT_EQ(LookupPatch(fd_, &other), 1);
  ASSERT_EQ(FieldText(21), "Bass");
  EXPECT_EQ(LookupPatch(fd_, &again), 0);
  EXPECT_EQ(FieldText(21), "");
  EXPECT_EQ(FieldText(22), "");
}

TEST_F(Commands, AFileHeldElsewhereIsSaidAndTheRunGoesOn) {
  // Every call below waits for the held lock; one whose wait does not give
  // up fails the test here instead of hanging it.
  isam_test::Deadline deadline(std::chrono::seconds(15));
  PatchRecord stored = Tone(7);
  std::strcpy(stored.instrument, "Organ");
  std::strcpy(stored.description, "Kept");
  SavePatch(fd_, &stored);
  ASSERT_EQ(MessageLine(), "Saved Patch");
  PatchRecord fresh = Tone(8);
  std::strcpy(fresh.instrument, "Organ");
  Reopen();

  isam_detail::SetLockWaitForTest(50);
  {
    OtherProgramHoldsTheFile other("DadoZado.idx");
    ASSERT_TRUE(other.held());
    ExpectEachSays({
        {"save", [&] { SavePatch(fd_, &fresh); }},
        {"resave",
         [&] {
           PatchRecord r = stored;
           std::strcpy(r.description, "Changed");
           SavePatch(fd_, &r);
         }},
        {"erase", [&] { ErasePatch(fd_, &stored); }},
        {"bulk save",
         [&] {
           PatchRecord r = Tone(9);
           EXPECT_EQ(StoreBulkPatch(fd_, &r), store::PatchOutcome::kInUse);
         }},
    }, kPatchFileInUse);
  }
  isam_detail::SetLockWaitForTest(3000);
  SavePatch(fd_, &fresh);
  EXPECT_EQ(MessageLine(), "Saved Patch");
}

TEST_F(Commands, BulkSaveNamesThePatchAndShowsATonePutOnFileSinceItsLookup) {
  PatchRecord fresh = Tone(11);
  midi::sessionState.patchNumber = 0x41;
  EXPECT_EQ(StoreBulkPatch(fd_, &fresh), store::PatchOutcome::kSaved);
  EXPECT_EQ(MessageLine(), "Saving Patch");
  EXPECT_EQ(FieldText(21), "Bulk save");
  EXPECT_EQ(FieldText(22).substr(0, 4), "B12 ");  // then the time

  // Another copy of the program stored the tone between this one's lookup
  // and its write.
  PatchRecord theirs = Tone(10);
  std::strcpy(theirs.instrument, "Brass");
  std::strcpy(theirs.description, "Stored by the other copy");
  SavePatch(fd_, &theirs);
  PatchRecord ours = Tone(10);
  EXPECT_EQ(StoreBulkPatch(fd_, &ours), store::PatchOutcome::kOnFile);
  EXPECT_EQ(RecordCount(), 2);
  EXPECT_STREQ(ours.instrument, "Brass");
  EXPECT_EQ(FieldText(21), "Brass");
  EXPECT_EQ(FieldText(22), "Stored by the other copy");
}

TEST_F(FullInstruments, AnotherPatchOfAFullInstrumentIsRefusedInWords) {
  ExpectEachSays({
      {"save of a new tone",
       [&] {
         PatchRecord r = Tone(30);
         std::strcpy(r.instrument, "Full");
         SavePatch(fd_, &r);
       }},
      {"resave into the full instrument",
       [&] {
         PatchRecord r = Tone(22);
         ASSERT_EQ(LookupPatch(fd_, &r), 1);
         std::strcpy(r.instrument, "Full");
         SavePatch(fd_, &r);
       }},
      {"bulk save",
       [&] {
         PatchRecord r = Tone(31);
         EXPECT_EQ(StoreBulkPatch(fd_, &r), store::PatchOutcome::kTooManyOfInstrument);
         // Its second lookup found nothing: the fields say so.
         EXPECT_EQ(FieldText(21), "");
       }},
  }, kTooManyOfInstrument);
}

// A disk without room is said on the message line and the run goes on (a
// command that ended the run would end the test); the file keeps its patch.
TEST_F(Commands, AFullDiskIsSaidAndTheRunGoesOn) {
  PatchRecord stored = Tone(12);
  std::strcpy(stored.instrument, "Organ");
  std::strcpy(stored.description, "Kept");
  SavePatch(fd_, &stored);
  ASSERT_EQ(MessageLine(), "Saved Patch");
  PatchRecord fresh = Tone(13);
  std::strcpy(fresh.instrument, "Organ");
  {
    DiskRefusesWrites disk(ENOSPC);
    ExpectEachSays({
        {"save", [&] { SavePatch(fd_, &fresh); }},
        {"resave",
         [&] {
           PatchRecord r = stored;
           std::strcpy(r.description, "Changed");
           SavePatch(fd_, &r);
         }},
        {"bulk save",
         [&] {
           PatchRecord r = Tone(14);
           EXPECT_EQ(StoreBulkPatch(fd_, &r), store::PatchOutcome::kDiskFull);
         }},
    }, kDiskFullNotStored);
    ExpectEachSays({{"erase", [&] { ErasePatch(fd_, &stored); }}}, kDiskFullNotErased);
    EXPECT_GT(disk.refused(), 0u);
  }
  EXPECT_EQ(RecordCount(), 1);
  PatchRecord look = Tone(12);
  ASSERT_EQ(LookupPatch(fd_, &look), 1);
  EXPECT_EQ(FieldText(22), "Kept");
  SavePatch(fd_, &fresh);
  EXPECT_EQ(MessageLine(), "Saved Patch");
}

// A failed call ends the run with the fatal report naming the operation.
TEST_F(Commands, FailuresEndTheRunWithTheOperationNamed) {
  isclose(fd_);
  int closed = fd_;
  fd_ = -1;
  PatchRecord r = Tone(4);
  struct Case {
    const char* operation;
    std::function<void()> run;
  } cases[] = {
      {"SavePatch - iswrite", [&] { SavePatch(closed, &r); }},
      {"InterpretKey - isdelete", [&] { ErasePatch(closed, &r); }},
      {"BulkSave - iswrite", [&] { StoreBulkPatch(closed, &r); }},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(1),
                std::string("^ISAM error 101: File not open\nIn function ") + c.operation +
                    ", for file DadoZado.\n$");
  }
}

}  // namespace

}  // namespace app
