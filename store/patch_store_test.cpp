#include "store/patch_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "midi/session_state.h"
#include "pc/console.h"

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
