// Pairs written by the real isam library must pass the checker, and the dump
// must list them in primary-key order. The checker reads the files with its
// own code; only this test links the library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "check/check.h"

namespace isamcheck {
namespace {

using ::testing::IsEmpty;

using Tone = std::array<uint8_t, 18>;
struct Texts {
  std::string description;
  std::string instrument;
};

// The 18 tone bytes at the start of the record, without duplicates: this is what makes iswrite
// refuse a tone that is already stored, which the test counts on.
keydesc PrimaryKey() {
  keydesc k{};
  k.flags = ISNODUPS;
  k.nparts = 1;
  k.part[0] = {0, 18, CHARTYPE};
  return k;
}

// Takes 11 bytes from offset 79 although Fill writes at most 10 there, so the key ends in a zero
// byte. Duplicates are allowed because hundreds of records share six instrument names.
keydesc InstrumentKey() {
  keydesc k{};
  k.flags = ISDUPS;
  k.nparts = 1;
  k.part[0] = {79, 11, CHARTYPE};
  return k;
}

// Clears all 90 bytes first, so short texts end in zeros and nothing of the last record remains.
// The limits keep each text in its place: the description in bytes 18 to 77, the instrument in 79
// to 88, with bytes 78 and 89 left zero.
void Fill(char* record, const Tone& tone, const Texts& t) {
  std::memset(record, 0, 90);
  std::memcpy(record, tone.data(), 18);
  std::memcpy(record + 18, t.description.data(), std::min<size_t>(t.description.size(), 60));
  std::memcpy(record + 79, t.instrument.data(), std::min<size_t>(t.instrument.size(), 10));
}

// Upper-case digits, high half first, as DumpImages prints them: 0x1A gives "1A".
std::string Hex(const Tone& tone) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : tone) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Keeps a model of what the library should hold beside the real pair. The parameter is the number
// of records written at first.
class IsamPair : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/icXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    base_ = dir_ + "/DadoZado";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Tone RandomTone() {
    Tone t;
    for (uint8_t& b : t) b = uint8_t(rng_() % 128);
    // A few tones share long prefixes, so that neighbouring keys differ late.
    if (rng_() % 4 == 0 && !model_.empty()) {
      // Takes 16 of the 18 bytes from the smallest stored tone, so the two keys can differ only in
      // the last two.
      Tone near = model_.begin()->first;
      std::copy(near.begin(), near.begin() + 16, t.begin());
    }
    return t;
  }
  Texts RandomTexts() {
    static const char* kInstruments[] = {"Piano", "Bass", "Organ", "Strings", "Brass", "Bulk save"};
    return {"Patch " + std::to_string(rng_() % 100000), kInstruments[rng_() % 6]};
  }
  // Needs a model that is not empty, as the modulo would otherwise divide by zero.
  Tone AnyStoredTone() {
    auto it = model_.begin();
    std::advance(it, rng_() % model_.size());
    return it->first;
  }

  std::string dir_, base_;
  std::mt19937 rng_{12345};
  // The map sorts tones byte by byte as unsigned values, which is the order of the primary index;
  // the dump can so be compared line by line.
  std::map<Tone, Texts> model_;
};

TEST_P(IsamPair, WrittenDeletedAndRewrittenPairIsClean) {
  const int count = GetParam();
  keydesc primary = PrimaryKey(), instrument = InstrumentKey();
  int fd = isbuild(base_.c_str(), 90, &primary, ISINOUT + ISEXCLLOCK);
  ASSERT_GE(fd, 0) << "iserrno " << iserrno;
  ASSERT_EQ(isaddindex(fd, &instrument), 0) << "iserrno " << iserrno;
  char record[90];

  auto write = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Tone tone = RandomTone();
      Texts texts = RandomTexts();
      Fill(record, tone, texts);
      int rc = iswrite(fd, record);
      // The model is asked before it is changed: a tone it already has must be refused as a
      // duplicate, and the stored texts stay as they were.
      if (model_.count(tone)) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(iserrno, kIsamDuplicate);
      } else {
        ASSERT_EQ(rc, 0) << "iserrno " << iserrno;
        model_[tone] = texts;
      }
    }
  };
  write(count);
  // With 200 records, 66 are deleted, 50 rewritten and 40 added, which leaves 174 if no random
  // tone came up twice.
  for (int i = 0; i < count / 3; ++i) {  // delete a third
    Tone tone = AnyStoredTone();
    Fill(record, tone, model_[tone]);
    ASSERT_EQ(isdelete(fd, record), 0) << "iserrno " << iserrno;
    model_.erase(tone);
  }
  for (int i = 0; i < count / 4; ++i) {  // rewrite a quarter with new texts
    Tone tone = AnyStoredTone();
    Fill(record, tone, Texts{});
    // isrewcurr changes the current record, so the record is first read by its tone to make it
    // current. The tone stays the same and only the texts change.
    ASSERT_EQ(isread(fd, record, ISEQUAL), 0) << "iserrno " << iserrno;
    Texts texts = RandomTexts();
    Fill(record, tone, texts);
    ASSERT_EQ(isrewcurr(fd, record), 0) << "iserrno " << iserrno;
    model_[tone] = texts;
  }
  write(count / 5);  // reuses freed record numbers
  // Closed before the files are read, so the checker sees the pair as a finished session leaves
  // it.
  ASSERT_EQ(isclose(fd), 0);

  Bytes idx, dat;
  std::string error;
  ASSERT_TRUE(ReadWholeFile(base_ + ".idx", idx, error)) << error;
  ASSERT_TRUE(ReadWholeFile(base_ + ".dat", dat, error)) << error;
  CheckResult result = CheckImages(base_, idx, dat);
  EXPECT_THAT(result.problems, IsEmpty());
  EXPECT_EQ(result.indexes, 2u);
  EXPECT_EQ(result.storedRecords, model_.size());

  std::vector<std::string> lines = DumpImages(base_, idx, dat);
  ASSERT_EQ(lines.size(), model_.size());
  size_t i = 0;
  for (const auto& [tone, texts] : model_) {
    const std::string& line = lines[i++];
    // The record number at the start of the line is left out, since the model does not know which
    // slot the library chose.
    std::string tail =
        " " + Hex(tone) + " \"" + texts.description + "\" \"" + texts.instrument + "\"";
    // Without this a shorter line would make the subtraction below wrap round.
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
  }

  // Damage to a pair with deeper trees and real free lists never crashes the
  // checker (the sanitizer build also catches reads outside the images).
  std::mt19937 flips(99);
  for (int run = 0; run < 300; ++run) {
    // Each run damages fresh copies with four single-bit flips, about a third of them in the data
    // file, and one run in ten also cuts the index file.
    Bytes damagedIdx = idx, damagedDat = dat;
    for (int i = 0; i < 4; ++i) {
      Bytes& target = flips() % 3 == 0 ? damagedDat : damagedIdx;
      if (!target.empty()) target[flips() % target.size()] ^= uint8_t(1u << (flips() % 8));
    }
    if (flips() % 10 == 0) damagedIdx.resize(flips() % (damagedIdx.size() + 1));
    CheckImages(base_, damagedIdx, damagedDat);
    DumpImages(base_, damagedIdx, damagedDat);
  }
}

// 200 records make a two-level primary tree; 1500 a three-level one.
INSTANTIATE_TEST_SUITE_P(Sizes, IsamPair, ::testing::Values(200, 1500));

}  // namespace
}  // namespace isamcheck
