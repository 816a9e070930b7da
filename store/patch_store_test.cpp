#include "store/patch_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <iterator>
#include <string>

#include "isam/isam_io.h"
#include "isam/test_deadline.h"
#include "midi/session_state.h"
#include "pc/console.h"
#include "screen/message.h"

namespace {

struct FatalCall {
  std::string operation;
  std::string fileName;
  int fd;
  int error;
};

void ThrowingFatal(const char* operation, const char* fileName, int fd) {
  throw FatalCall{operation, fileName, fd, iserrno};
}

std::string MessageLine() {
  std::string row = pc::ScreenRowBytes(23);
  size_t first = row.find_first_not_of(' ');
  size_t last = row.find_last_not_of(' ');
  return first == std::string::npos ? "" : row.substr(first, last - first + 1);
}

std::string FieldText(int row) {
  std::string text = pc::ScreenRowBytes(row).substr(17, 60);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

PatchRecord Tone(uint8_t seed) {
  PatchRecord r{};
  for (int i = 0; i < 16; ++i) r.tone[i] = uint8_t((seed * 7 + i * 13) & 0x7F);
  r.tone[16] = 0x01 | 0x08;
  r.tone[17] = seed & 0x1F;
  return r;
}

// Runs each case as a command of its own: none may end the run, and each
// must leave the given text on the message line.
struct CommandCase {
  const char* what;
  std::function<void()> run;
};
void ExpectEachSays(const std::vector<CommandCase>& cases, const std::string& text) {
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.what);
    ClearMessageLine();
    try {
      c.run();
    } catch (const FatalCall& call) {
      ADD_FAILURE() << "the run ended: " << call.operation << ", " << call.error;
    }
    EXPECT_EQ(MessageLine(), text);
  }
}

class PatchFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("polykeep-store-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    pc::ResetConsoleForTest();
    pc::SetTextMode();
    sessionState = SessionState{};
    SetFatalFileErrorHandler(ThrowingFatal);
    fd_ = create_file(kPatchFileName);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) isclose(fd_);
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  int RecordCount() {
    dictinfo info{};
    EXPECT_EQ(isindexinfo(fd_, &info, 0), 0);
    return info.nrecords;
  }

  std::filesystem::path dir_, old_;
  int fd_ = -1;
};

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

TEST_F(PatchFile, NewFileIsEmptyWithBothIndexes) {
  EXPECT_EQ(RecordCount(), 0);
  keydesc key;
  EXPECT_EQ(isindexinfo(fd_, &key, 2), 0);
  EXPECT_EQ(key.flags & ISDUPS, ISDUPS);
  EXPECT_EQ(key.part[0].start, kInstrumentOffset);
  EXPECT_EQ(key.part[0].length, 11);
}

TEST_F(PatchFile, SaveNeedsAValidPatchAndAnInstrument) {
  PatchRecord r = Tone(1);
  for (auto [valid, set] : {std::pair{0, 0}, {1, 0}, {0, 1}}) {
    sessionState.patchValid = int16_t(valid);
    sessionState.instrumentSet = int16_t(set);
    SavePatch(fd_, &r);
    EXPECT_EQ(MessageLine(), "Can't Save: No valid Patch or Instrument must first be set");
  }
  EXPECT_EQ(RecordCount(), 0);
}

TEST_F(PatchFile, SaveLookupResaveAndErase) {
  sessionState.patchValid = 1;
  sessionState.instrumentSet = 1;
  PatchRecord r = Tone(2);
  std::strcpy(r.instrument, "Piano");
  std::strcpy(r.description, "Warm");
  SavePatch(fd_, &r);
  EXPECT_EQ(MessageLine(), "Saved Patch");

  // The same tone data arriving again is recognised with its texts.
  PatchRecord again = Tone(2);
  EXPECT_EQ(LookupPatch(fd_, &again), 1);
  EXPECT_STREQ(again.instrument, "Piano");
  EXPECT_STREQ(again.description, "Warm");
  EXPECT_EQ(FieldText(21), "Piano");
  EXPECT_EQ(FieldText(22), "Warm");

  // A new description and S again rewrite the stored copy.
  std::strcpy(again.description, "Warmer");
  SavePatch(fd_, &again);
  EXPECT_EQ(MessageLine(), "Resaved Patch");
  EXPECT_EQ(RecordCount(), 1);
  PatchRecord check = Tone(2);
  ASSERT_EQ(LookupPatch(fd_, &check), 1);
  EXPECT_STREQ(check.description, "Warmer");

  ErasePatch(fd_, &check);
  EXPECT_EQ(MessageLine(), "Erased Patch");
  EXPECT_EQ(FieldText(21), "");
  EXPECT_STREQ(check.description, "Warmer");  // the record in memory keeps its texts
  ErasePatch(fd_, &check);
  EXPECT_EQ(MessageLine(), "Patch is not on file");
  EXPECT_EQ(RecordCount(), 0);
}

TEST_F(PatchFile, OneBitDifferenceIsAnotherTone) {
  sessionState.patchValid = 1;
  sessionState.instrumentSet = 1;
  PatchRecord r = Tone(3);
  std::strcpy(r.instrument, "Bass");
  SavePatch(fd_, &r);
  PatchRecord other = r;
  other.tone[16] ^= 0x10;
  EXPECT_EQ(LookupPatch(fd_, &other), 0);
  EXPECT_EQ(other.instrument[0], 0);
  EXPECT_EQ(other.description[0], 0);
  EXPECT_EQ(other.instrument[1], 'a');  // only the first byte is cleared
}

// Another program holding a byte of the call-lock range (isam/FORMAT.md), as
// a reading call of it does: every changing call here waits, then is refused.
class OtherProgramHoldsTheFile {
 public:
  explicit OtherProgramHoldsTheFile(const char* idx) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(done[1]);  // so that the parent's closing it ends the wait below
      int f = ::open(idx, O_RDWR);
      struct flock fl {};
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0x3FF00000 + 0xFFFF;
      fl.l_len = 1;
      char c = f >= 0 && ::fcntl(f, F_SETLK, &fl) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    char c = 0;
    (void)!::read(ready[0], &c, 1);
    held_ = c == 'y';
    done_ = done[1];
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(done[0]);
  }
  ~OtherProgramHoldsTheFile() {
    if (pid_ <= 0) return;
    ::close(done_);
    ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool held_ = false;
};

TEST_F(PatchFile, AFileHeldElsewhereIsSaidAndTheRunGoesOn) {
  // Every call below waits for the held lock; one whose wait does not give
  // up fails the test here instead of hanging it.
  isam_test::Deadline deadline(std::chrono::seconds(15));
  sessionState.patchValid = 1;
  sessionState.instrumentSet = 1;
  PatchRecord stored = Tone(7);
  std::strcpy(stored.instrument, "Organ");
  std::strcpy(stored.description, "Kept");
  SavePatch(fd_, &stored);
  ASSERT_EQ(MessageLine(), "Saved Patch");
  PatchRecord fresh = Tone(8);
  std::strcpy(fresh.instrument, "Organ");
  // Opened as at start-up: with automatic locks, not the creator's exclusive one.
  isclose(fd_);
  fd_ = OpenPatchFile(kPatchFileName);
  ASSERT_GE(fd_, 0);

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
           EXPECT_FALSE(StoreBulkPatch(fd_, &r));
         }},
    }, kPatchFileInUse);
  }
  isam_detail::SetLockWaitForTest(3000);

  EXPECT_EQ(RecordCount(), 1);
  PatchRecord check = Tone(7);
  ASSERT_EQ(LookupPatch(fd_, &check), 1);
  EXPECT_STREQ(check.description, "Kept");
  // Once the other program lets go, the same save goes through.
  SavePatch(fd_, &fresh);
  EXPECT_EQ(MessageLine(), "Saved Patch");
}

TEST_F(PatchFile, BulkSaveTakesATonePutOnFileSinceItsLookupAsOnFile) {
  // Another copy of the program stored the tone between this one's lookup
  // and its write.
  sessionState.patchValid = 1;
  sessionState.instrumentSet = 1;
  PatchRecord theirs = Tone(10);
  std::strcpy(theirs.instrument, "Brass");
  std::strcpy(theirs.description, "Stored by the other copy");
  SavePatch(fd_, &theirs);

  PatchRecord ours = Tone(10);
  sessionState.patchNumber = 0x41;
  EXPECT_TRUE(StoreBulkPatch(fd_, &ours));
  EXPECT_EQ(RecordCount(), 1);
  EXPECT_STREQ(ours.instrument, "Brass");
  EXPECT_EQ(FieldText(21), "Brass");
  EXPECT_EQ(FieldText(22), "Stored by the other copy");
}

// The duplicate number of an index entry is 16 bits, so an instrument holds
// at most 65,536 patches. Rather than storing that many, the fixture sets
// the duplicate number of each instrument's one entry to the last one.
class FullInstruments : public PatchFile {
 protected:
  void SetUp() override {
    PatchFile::SetUp();
    sessionState.patchValid = 1;
    sessionState.instrumentSet = 1;
    const char* instruments[] = {"Full", "Bulk save", "Roomy"};
    for (int i = 0; i < 3; ++i) {
      PatchRecord r = Tone(uint8_t(20 + i));
      std::strcpy(r.instrument, instruments[i]);
      SavePatch(fd_, &r);
      ASSERT_EQ(MessageLine(), "Saved Patch");
    }
    isclose(fd_);
    fd_ = -1;
    std::string idx;
    {
      std::ifstream in("DadoZado.idx", std::ios::binary);
      idx.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (int i = 0; i < 2; ++i) {
      std::string entry(instruments[i]);
      entry.resize(11, '\0');
      entry += std::string("\0\0\0\0\0", 5) + char(i + 1);  // dup 0, record i + 1
      size_t at = idx.find(entry);
      ASSERT_NE(at, std::string::npos) << instruments[i];
      idx[at + 11] = idx[at + 12] = char(0xFF);
    }
    std::ofstream("DadoZado.idx", std::ios::binary | std::ios::trunc) << idx;
    fd_ = OpenPatchFile(kPatchFileName);
    ASSERT_GE(fd_, 0) << iserrno;
  }
};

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
         EXPECT_FALSE(StoreBulkPatch(fd_, &r));
       }},
  }, kTooManyOfInstrument);
  EXPECT_EQ(RecordCount(), 3);
  PatchRecord kept = Tone(22);
  ASSERT_EQ(LookupPatch(fd_, &kept), 1);
  EXPECT_STREQ(kept.instrument, "Roomy");
  // Other instruments still take new patches.
  PatchRecord other = Tone(32);
  std::strcpy(other.instrument, "Roomy");
  SavePatch(fd_, &other);
  EXPECT_EQ(MessageLine(), "Saved Patch");
}

TEST_F(PatchFile, SavedInstrumentKeyIsZeroAfterItsText) {
  // A bulk save that ends on a tone not on file leaves "Bulk save" behind
  // the cleared first byte, with the instrument still set from before.
  sessionState.patchValid = 1;
  sessionState.instrumentSet = 1;
  PatchRecord r = Tone(6);
  std::strcpy(r.instrument, "Bulk save");
  r.instrument[0] = 0;
  SavePatch(fd_, &r);
  EXPECT_EQ(MessageLine(), "Saved Patch");

  PatchRecord stored = Tone(6);
  ASSERT_EQ(LookupPatch(fd_, &stored), 1);
  const char empty[11] = {};
  EXPECT_EQ(std::memcmp(stored.instrument, empty, sizeof empty), 0);

  // So the empty instrument finds it.
  keydesc key;
  SetInstrumentKey(&key);
  PatchRecord probe{};
  EXPECT_EQ(isstart(fd_, &key, 0, reinterpret_cast<char*>(&probe), ISEQUAL), 0);
}

TEST_F(PatchFile, FailuresEndTheRunWithTheOperationNamed) {
  isclose(fd_);
  int closed = fd_;
  fd_ = -1;
  sessionState.patchValid = 1;
  sessionState.instrumentSet = 1;
  PatchRecord r = Tone(4);
  try {
    SavePatch(closed, &r);
    FAIL() << "no fatal error";
  } catch (const FatalCall& call) {
    EXPECT_EQ(call.operation, "SavePatch - iswrite");
    EXPECT_EQ(call.fileName, "DadoZado");
    EXPECT_EQ(call.error, 101);
  }
  try {
    ErasePatch(closed, &r);
    FAIL() << "no fatal error";
  } catch (const FatalCall& call) {
    EXPECT_EQ(call.operation, "InterpretKey - isdelete");
  }
}

TEST_F(PatchFile, CreatingOverAnExistingPairFailsWithoutTouchingIt) {
  sessionState.patchValid = 1;
  sessionState.instrumentSet = 1;
  PatchRecord r = Tone(5);
  SavePatch(fd_, &r);
  isclose(fd_);
  fd_ = -1;
  auto size = std::filesystem::file_size("DadoZado.idx");
  try {
    create_file(kPatchFileName);
    FAIL() << "no fatal error";
  } catch (const FatalCall& call) {
    EXPECT_EQ(call.operation, "create_file - isbuild");
    EXPECT_EQ(call.error, 17);
    EXPECT_LT(call.fd, 0);
  }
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
  EXPECT_EQ(iserrno, 105);
}

}  // namespace
