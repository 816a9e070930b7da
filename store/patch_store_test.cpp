#include "store/patch_store.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "isam/isam_io.h"
#include "isam/testing/test_deadline.h"
#include "store/patch_file_test_support.h"

namespace store {

namespace {

using patch_file_test::DiskRefusesWrites;
using patch_file_test::FullInstruments;
using patch_file_test::OtherProgramHoldsTheFile;
using patch_file_test::PatchFile;
using patch_file_test::Tone;

// Runs each case as a call of its own: each must come to the given outcome.
struct CallCase {
  const char* what;
  std::function<PatchResult()> run;
};
void ExpectEachGives(const std::vector<CallCase>& cases, PatchOutcome outcome) {
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.what);
    PatchResult result = c.run();
    EXPECT_EQ(result.outcome, outcome);
    if (result.outcome == PatchOutcome::kFailed) ADD_FAILURE() << result.operation << ", " << iserrno;
  }
}

TEST(Instrument, NormalisedToOneLetterCase) {
  struct Case {
    const char* typed;
    const char* stored;
  } cases[] = {
      {"pIANO", "Piano"},     {"PIANO", "Piano"},         {"piano", "Piano"},
      {"sTRINGS", "Strings"}, {"12-STRING", "12-string"}, {"", ""},
      {"\x82LAN", "\x82lan"},  // a lower-case accented first letter stays as it is
      {"ABCDEFGHIJ", "Abcdefghij"},
      // Trailing blanks would make a second key that looks the same.
      {"strings   ", "Strings"}, {"bass GTR ", "Bass gtr"}, {"   ", ""}, {"Piano    X", "Piano    x"},
  };
  for (const Case& c : cases) {
    PatchRecord r{};
    std::memset(r.instrument, 'x', sizeof r.instrument);
    std::strcpy(r.instrument, c.typed);
    NormaliseInstrument(&r);
    EXPECT_STREQ(r.instrument, c.stored) << c.typed;
    for (size_t i = std::strlen(c.stored); i < sizeof r.instrument; ++i) {
      EXPECT_EQ(r.instrument[i], 0) << c.typed << " byte " << i;
    }
  }
}

TEST(ZeroFill, ClearsAfterTheTerminatorOnly) {
  char field[6] = {'a', 'b', 0, 'x', 'y', 'z'};
  ZeroFillField(field, 6);
  EXPECT_EQ(std::memcmp(field, "ab\0\0\0\0", 6), 0);

  char full[3] = {'a', 'b', 'c'};  // no terminator inside the field: left alone
  ZeroFillField(full, 3);
  EXPECT_EQ(std::memcmp(full, "abc", 3), 0);
}

// The library commands say "in use by another program" only for a lock held
// elsewhere; a folder without working locks has its own text.
TEST(LockRefusal, OnlyALockHeldElsewhere) {
  const struct {
    int error;
    bool heldElsewhere;
  } kCases[] = {
      {kIsamLocked, true}, {kIsamFileInUse, true},   {ENOLCK, false},         {EAGAIN, false},
      {kIsamCorrupted, false}, {kIsamDuplicate, false}, {0, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsHeldElsewhere(c.error), c.heldElsewhere) << c.error;
}

TEST_F(PatchFile, NewFileIsEmptyWithBothIndexes) {
  EXPECT_EQ(RecordCount(), 0);
  keydesc key;
  EXPECT_EQ(isindexinfo(fd_, &key, 2), 0);
  EXPECT_EQ(key.flags & ISDUPS, ISDUPS);
  EXPECT_EQ(key.part[0].start, kInstrumentOffset);
  EXPECT_EQ(key.part[0].length, 11);
}

TEST_F(PatchFile, SaveFindResaveAndErase) {
  PatchRecord r = Tone(2);
  std::strcpy(r.instrument, "Piano");
  std::strcpy(r.description, "Warm");
  EXPECT_EQ(WritePatch(fd_, &r).outcome, PatchOutcome::kSaved);

  // The same tone data arriving again is recognised with its texts.
  PatchRecord again = Tone(2);
  EXPECT_EQ(FindPatch(fd_, &again), 1);
  EXPECT_STREQ(again.instrument, "Piano");
  EXPECT_STREQ(again.description, "Warm");

  // A new description and a save again rewrite the stored copy.
  std::strcpy(again.description, "Warmer");
  EXPECT_EQ(WritePatch(fd_, &again).outcome, PatchOutcome::kResaved);
  EXPECT_EQ(RecordCount(), 1);
  PatchRecord check = Tone(2);
  ASSERT_EQ(FindPatch(fd_, &check), 1);
  EXPECT_STREQ(check.description, "Warmer");

  EXPECT_EQ(DeletePatch(fd_, &check).outcome, PatchOutcome::kErased);
  EXPECT_STREQ(check.description, "Warmer");  // the record in memory keeps its texts
  EXPECT_EQ(DeletePatch(fd_, &check).outcome, PatchOutcome::kNotOnFile);
  EXPECT_EQ(RecordCount(), 0);
}

TEST_F(PatchFile, OneBitDifferenceIsAnotherTone) {
  PatchRecord r = Tone(3);
  std::strcpy(r.instrument, "Bass");
  ASSERT_EQ(WritePatch(fd_, &r).outcome, PatchOutcome::kSaved);
  PatchRecord other = r;
  other.tone[16] ^= 0x10;
  EXPECT_EQ(FindPatch(fd_, &other), 0);
  EXPECT_EQ(other.instrument[0], 0);
  EXPECT_EQ(other.description[0], 0);
  EXPECT_EQ(other.instrument[1], 'a');  // only the first byte is cleared
}

TEST_F(PatchFile, AFileHeldElsewhereIsInUseAndNothingChanges) {
  // Every call below waits for the held lock; one whose wait does not give
  // up fails the test here instead of hanging it.
  isam_test::Deadline deadline(std::chrono::seconds(15));
  PatchRecord stored = Tone(7);
  std::strcpy(stored.instrument, "Organ");
  std::strcpy(stored.description, "Kept");
  ASSERT_EQ(WritePatch(fd_, &stored).outcome, PatchOutcome::kSaved);
  PatchRecord fresh = Tone(8);
  std::strcpy(fresh.instrument, "Organ");
  Reopen();

  isam_detail::SetLockWaitForTest(50);
  {
    OtherProgramHoldsTheFile other("DadoZado.idx");
    ASSERT_TRUE(other.held());
    ExpectEachGives({
        {"save", [&] { return WritePatch(fd_, &fresh); }},
        {"resave",
         [&] {
           PatchRecord r = stored;
           std::strcpy(r.description, "Changed");
           return WritePatch(fd_, &r);
         }},
        {"erase", [&] { return DeletePatch(fd_, &stored); }},
        {"bulk save",
         [&] {
           PatchRecord r = Tone(9);
           return WriteNewPatch(fd_, &r);
         }},
    }, PatchOutcome::kInUse);
  }
  isam_detail::SetLockWaitForTest(3000);

  EXPECT_EQ(RecordCount(), 1);
  PatchRecord check = Tone(7);
  ASSERT_EQ(FindPatch(fd_, &check), 1);
  EXPECT_STREQ(check.description, "Kept");
  // Once the other program lets go, the same save goes through.
  EXPECT_EQ(WritePatch(fd_, &fresh).outcome, PatchOutcome::kSaved);
}

TEST_F(PatchFile, BulkSaveTakesATonePutOnFileSinceItsLookupAsOnFile) {
  // Another copy of the program stored the tone between this one's lookup
  // and its write.
  PatchRecord theirs = Tone(10);
  std::strcpy(theirs.instrument, "Brass");
  std::strcpy(theirs.description, "Stored by the other copy");
  ASSERT_EQ(WritePatch(fd_, &theirs).outcome, PatchOutcome::kSaved);

  PatchRecord ours = Tone(10);
  std::strcpy(ours.instrument, "Bulk save");
  EXPECT_EQ(WriteNewPatch(fd_, &ours).outcome, PatchOutcome::kOnFile);
  EXPECT_EQ(RecordCount(), 1);
  EXPECT_STREQ(ours.instrument, "Brass");
  EXPECT_STREQ(ours.description, "Stored by the other copy");

  PatchRecord fresh = Tone(11);
  std::strcpy(fresh.instrument, "Bulk save");
  EXPECT_EQ(WriteNewPatch(fd_, &fresh).outcome, PatchOutcome::kSaved);
  EXPECT_EQ(RecordCount(), 2);
}

TEST_F(FullInstruments, AnotherPatchOfAFullInstrumentIsRefused) {
  ExpectEachGives({
      {"save of a new tone",
       [&] {
         PatchRecord r = Tone(30);
         std::strcpy(r.instrument, "Full");
         return WritePatch(fd_, &r);
       }},
      {"resave into the full instrument",
       [&] {
         PatchRecord r = Tone(22);
         EXPECT_EQ(FindPatch(fd_, &r), 1);
         std::strcpy(r.instrument, "Full");
         return WritePatch(fd_, &r);
       }},
      {"bulk save",
       [&] {
         PatchRecord r = Tone(31);
         std::strcpy(r.instrument, "Bulk save");
         return WriteNewPatch(fd_, &r);
       }},
  }, PatchOutcome::kTooManyOfInstrument);
  EXPECT_EQ(RecordCount(), 3);
  PatchRecord kept = Tone(22);
  ASSERT_EQ(FindPatch(fd_, &kept), 1);
  EXPECT_STREQ(kept.instrument, "Roomy");
  // Other instruments still take new patches.
  PatchRecord other = Tone(32);
  std::strcpy(other.instrument, "Roomy");
  EXPECT_EQ(WritePatch(fd_, &other).outcome, PatchOutcome::kSaved);
}

// A disk that cannot grow a file (full, the file size limit, a quota) is no
// fault of the file: every changing call says so and leaves the file as it
// was, and once there is room the same call goes through. A fault of the
// file itself stays a failure.
TEST_F(PatchFile, ADiskWithoutRoomRefusesEachChangeAndKeepsTheFile) {
  PatchRecord kept = Tone(1);
  std::strcpy(kept.instrument, "Organ");
  std::strcpy(kept.description, "Kept");
  ASSERT_EQ(WritePatch(fd_, &kept).outcome, PatchOutcome::kSaved);
  auto erase = [&](uint8_t seed) {
    PatchRecord r = Tone(seed);
    ASSERT_EQ(DeletePatch(fd_, &r).outcome, PatchOutcome::kErased);
  };
  struct Case {
    const char* what;
    std::function<PatchResult()> run;
    PatchOutcome once;          // once the disk has room again
    std::function<void()> undo;  // puts the file back as it was
  } cases[] = {
      {"save of a new tone",
       [&] {
         PatchRecord r = Tone(2);
         std::strcpy(r.instrument, "Organ");
         return WritePatch(fd_, &r);
       },
       PatchOutcome::kSaved, [&] { erase(2); }},
      {"resave",
       [&] {
         PatchRecord r = kept;
         std::strcpy(r.description, "Changed");
         return WritePatch(fd_, &r);
       },
       PatchOutcome::kResaved,
       [&] {
         PatchRecord r = kept;
         ASSERT_EQ(WritePatch(fd_, &r).outcome, PatchOutcome::kResaved);
       }},
      {"bulk save",
       [&] {
         PatchRecord r = Tone(3);
         std::strcpy(r.instrument, "Bulk save");
         return WriteNewPatch(fd_, &r);
       },
       PatchOutcome::kSaved, [&] { erase(3); }},
      {"erase",
       [&] {
         PatchRecord r = Tone(1);
         return DeletePatch(fd_, &r);
       },
       PatchOutcome::kErased,
       [&] {
         PatchRecord r = kept;
         ASSERT_EQ(WritePatch(fd_, &r).outcome, PatchOutcome::kSaved);
       }},
  };
  for (int error : {ENOSPC, EFBIG, EDQUOT, EIO}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", error " + std::to_string(error));
      {
        DiskRefusesWrites disk(error);
        PatchResult result = c.run();
        EXPECT_GT(disk.refused(), 0u);
        EXPECT_EQ(result.outcome, error == EIO ? PatchOutcome::kFailed : PatchOutcome::kDiskFull);
        if (error == EIO) {
          EXPECT_EQ(iserrno, EIO);
        }
      }
      // Nothing changed: the one patch, with its texts.
      Reopen();
      EXPECT_EQ(RecordCount(), 1);
      PatchRecord look = Tone(1);
      ASSERT_EQ(FindPatch(fd_, &look), 1);
      EXPECT_STREQ(look.description, "Kept");
      EXPECT_EQ(c.run().outcome, c.once);
      c.undo();
    }
  }
}

TEST_F(PatchFile, SavedInstrumentKeyIsZeroAfterItsText) {
  // A bulk save that ends on a tone not on file leaves "Bulk save" behind
  // the cleared first byte, with the instrument still set from before.
  PatchRecord r = Tone(6);
  std::strcpy(r.instrument, "Bulk save");
  r.instrument[0] = 0;
  EXPECT_EQ(WritePatch(fd_, &r).outcome, PatchOutcome::kSaved);

  PatchRecord stored = Tone(6);
  ASSERT_EQ(FindPatch(fd_, &stored), 1);
  const char empty[11] = {};
  EXPECT_EQ(std::memcmp(stored.instrument, empty, sizeof empty), 0);

  // So the empty instrument finds it.
  keydesc key;
  SetInstrumentKey(&key);
  PatchRecord probe{};
  EXPECT_EQ(isstart(fd_, &key, 0, reinterpret_cast<char*>(&probe), ISEQUAL), 0);
}

TEST_F(PatchFile, AFailureNamesItsOperationAndKeepsTheError) {
  isclose(fd_);
  int closed = fd_;
  fd_ = -1;
  PatchRecord r = Tone(4);
  struct Case {
    const char* operation;
    std::function<PatchResult()> run;
  } cases[] = {
      {"SavePatch - iswrite", [&] { return WritePatch(closed, &r); }},
      {"InterpretKey - isdelete", [&] { return DeletePatch(closed, &r); }},
      {"BulkSave - iswrite", [&] { return WriteNewPatch(closed, &r); }},
  };
  for (const Case& c : cases) {
    iserrno = 0;
    PatchResult result = c.run();
    EXPECT_EQ(result.outcome, PatchOutcome::kFailed) << c.operation;
    EXPECT_STREQ(result.operation, c.operation);
    EXPECT_EQ(iserrno, kIsamNotOpen) << c.operation;
  }
}

TEST_F(PatchFile, CreatingOverAnExistingPairFailsWithoutTouchingIt) {
  PatchRecord r = Tone(5);
  ASSERT_EQ(WritePatch(fd_, &r).outcome, PatchOutcome::kSaved);
  isclose(fd_);
  fd_ = -1;
  auto size = std::filesystem::file_size("DadoZado.idx");
  int fd = 0;
  EXPECT_STREQ(CreatePatchFile(kPatchFileName, &fd), "create_file - isbuild");
  EXPECT_EQ(iserrno, 17);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(std::filesystem::file_size("DadoZado.idx"), size);
  EXPECT_EQ(std::filesystem::file_size("DadoZado.dat"), 512u);
}

TEST_F(PatchFile, OnlyAPairOfPatchRecordsIsOpened) {
  isclose(fd_);
  fd_ = -1;
  int fd = OpenPatchFile(kPatchFileName);
  ASSERT_GE(fd, 0) << iserrno;
  isclose(fd);

  // A pair of longer records: its records would not fit the patch record.
  keydesc key;
  SetPrimaryKey(&key);
  int other = isbuild("Longer", 120, &key, ISINOUT + ISEXCLLOCK);
  ASSERT_GE(other, 0);
  isclose(other);
  EXPECT_EQ(OpenPatchFile("Longer"), -1);
  EXPECT_EQ(iserrno, kIsamCorrupted);
}

// A journal another library left (copied in beside this one) is set aside
// by the open, which says so in one line for the program and the commands.
TEST_F(PatchFile, AJournalOfAnotherLibraryIsSetAsideWithANotice) {
  char rec[kPatchRecordSize] = {};
  rec[0] = 1;
  ASSERT_EQ(iswrite(fd_, rec), 0);
  isclose(fd_);
  fd_ = -1;
  ASSERT_TRUE(std::filesystem::create_directory("other"));
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Another library whose program stopped before it closed: its journal stays.
    int fd = -1;
    if (CreatePatchFile("other/DadoZado", &fd) != nullptr) _exit(1);
    char other[kPatchRecordSize] = {};
    other[0] = 2;
    _exit(iswrite(fd, other) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::filesystem::copy_file("other/DadoZado.log", "DadoZado.log");
  int fd = OpenPatchFile(kPatchFileName);
  ASSERT_GE(fd, 0) << iserrno;
  std::string notice = SetAsideJournalNotice();
  EXPECT_EQ(notice.rfind("Journal of another library set aside as DadoZado.log.foreign-", 0), 0u) << notice;
  EXPECT_FALSE(std::filesystem::exists("DadoZado.log"));
  EXPECT_TRUE(std::filesystem::exists(notice.substr(notice.rfind(' ') + 1)));
  char got[kPatchRecordSize] = {};
  got[0] = 2;
  EXPECT_NE(isread(fd, got, ISEQUAL), 0);  // the other library's patch never came in
  isclose(fd);
  fd = OpenPatchFile(kPatchFileName);
  EXPECT_EQ(SetAsideJournalNotice(), "");
  isclose(fd);
}

}  // namespace

}  // namespace store
