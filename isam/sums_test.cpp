// The records' checksums beside the pair (NAME.sum): kept by every change
// in the change's own log record, so that power cuts never leave a record
// that reads as damaged; a pair without them (an older version wrote it, or
// changed it last) opens and reads, and gets them at its first change.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "check/check.h"
#include "isam/testing/durability_util.h"
#include "isam/testing/io_doubles.h"

namespace isam_detail {
void SumsOutsideLogForTest(bool on);
}

namespace {

using namespace durability;

// Clean by the checker's own reading of the pair and its checksums; "" or
// the first problem (or the note, when want says the file must be in use).
std::string Checked(const std::string& base, bool wantSums) {
  isamcheck::Bytes idx, dat, sums;
  std::string error, note;
  if (!isamcheck::ReadWholeFile(base + ".idx", idx, error) || !isamcheck::ReadWholeFile(base + ".dat", dat, error))
    return error;
  bool have = isamcheck::ReadWholeFile(base + ".sum", sums, error);
  isamcheck::CheckResult r = isamcheck::CheckImages(base, idx, dat);
  isamcheck::CheckSums(base, idx, dat, have ? &sums : nullptr, &r, &note);
  if (!r.Clean()) return r.problems.front();
  if (wantSums && !note.empty()) return note;
  return "";
}

class Sums : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ASSERT_TRUE(CreatePair(base_));
  }
  std::string sum() const { return base_ + ".sum"; }
  void Write(uint32_t tone, const char* instrument) {
    int fd = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
    ASSERT_GE(fd, 0);
    Rec r(tone, instrument, 1);
    ASSERT_EQ(iswrite(fd, r.b), 0) << iserrno;
    ASSERT_EQ(isclose(fd), 0);
  }
};

TEST_F(Sums, APairWithoutThemReadsAndGetsThemAtItsFirstChange) {
  for (uint32_t t = 0; t < 300; ++t) Write(t, "Piano");
  EXPECT_EQ(Checked(base_, true), "");
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"none (an older version wrote the pair)", [&] { ::unlink(sum().c_str()); }},
      {"left behind by an older version's change",
       [&] {
         std::vector<uint8_t> kept = isam_test::ReadAll(sum());
         ::unlink(sum().c_str());
         Write(1000, "Organ");  // made afresh here, then the old one put back
         isam_test::WriteAll(sum(), kept);
       }},
      {"a header never written (its call cut off)",
       [&] { isam_test::WriteAll(sum(), std::vector<uint8_t>(2048, 0)); }},
  };
  uint32_t next = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    std::optional<Model> m = ReadBack(base_);
    ASSERT_TRUE(m) << iserrno;
    EXPECT_EQ(Checked(base_, false), "");
    Write(next++, "Bass");
    EXPECT_EQ(Checked(base_, true), "");
    std::optional<Model> after = ReadBack(base_);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), m->size() + 1);
  }
}

// A byte of a description flipped in the data file: no index key covers
// it, so only the checksum tells; the read refuses it and the checker names
// the record. Without the checksum file the same pair reads the flipped
// byte as the record's (what an older version's pair gives).
TEST_F(Sums, AFlippedDescriptionByteIsRefusedAndNamed) {
  for (uint32_t t = 0; t < 20; ++t) Write(t, "Piano");
  std::vector<uint8_t> dat = isam_test::ReadAll(base_ + ".dat");
  dat[5 * (kRecLen + 1) + 30] ^= 0x01;  // record 6's description
  isam_test::WriteAll(base_ + ".dat", dat);
  for (bool sums : {true, false}) {
    SCOPED_TRACE(sums ? "with the checksums" : "without them");
    if (!sums) ::unlink(sum().c_str());
    std::string found = Checked(base_, false);
    EXPECT_EQ(found.find("record 6:") != std::string::npos, sums) << found;
    int fd = isopen(base_.c_str(), ISINPUT + ISAUTOLOCK);
    ASSERT_GE(fd, 0);
    Rec r(5, "", 1);
    EXPECT_EQ(isread(fd, r.b, ISEQUAL), sums ? -1 : 0);
    if (sums) {
      EXPECT_EQ(iserrno, kIsamCorrupted);
    }
    isclose(fd);
  }
}

// A damaged header is damage, not a pair without checksums.
TEST_F(Sums, ADamagedHeaderIsRefused) {
  Write(1, "Piano");
  std::vector<uint8_t> s = isam_test::ReadAll(sum());
  s[9] ^= 0x10;
  isam_test::WriteAll(sum(), s);
  int fd = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
  ASSERT_GE(fd, 0);
  Rec r(1, "", 1);
  EXPECT_EQ(isread(fd, r.b, ISEQUAL), -1);
  EXPECT_EQ(iserrno, kIsamCorrupted);
  Rec n(2, "Organ", 1);
  EXPECT_EQ(iswrite(fd, n.b), -1);
  EXPECT_EQ(iserrno, kIsamCorrupted);
  isclose(fd);
  EXPECT_NE(Checked(base_, false), "");
}

// Power cuts at every call of the file system: the next open reads every
// record (a checksum that did not match would refuse it). The negative
// control writes the records' checksums in place only, without the log
// (their header still logged): the same cuts then leave records whose
// checksums were lost, refused as damaged.
size_t BadImagesAfterCuts(bool outside, size_t* images) {
  using isam_detail::FaultyIo;
  using isam_detail::IoKind;
  using isam_detail::MemFs;
  const std::string base = "/m/DadoZado";
  MemFs fs;
  isam_detail::SetIo(&fs);
  if (!CreatePair(base)) return 1000;
  FaultyIo io(fs);
  isam_detail::SetIo(&io);
  isam_detail::SumsOutsideLogForTest(outside);
  std::vector<std::pair<std::shared_ptr<MemFs>, size_t>> cuts;
  size_t returned = 0;
  std::function<void(uint64_t, IoKind)> hook = [&](uint64_t, IoKind) {
    cuts.emplace_back(std::shared_ptr<MemFs>(fs.CrashKeepingNothing()), returned);
  };
  io.OnCall(&hook);
  int fd = isopen(base.c_str(), ISINOUT + ISAUTOLOCK);
  for (uint32_t i = 0; i < 12 && fd >= 0; ++i) {
    Rec r(i * 3, "Piano", i);
    if (iswrite(fd, r.b) == 0) ++returned;
  }
  isclose(fd);
  io.OnCall(nullptr);
  isam_detail::SumsOutsideLogForTest(false);
  size_t bad = 0;
  for (auto& [image, n] : cuts) {
    isam_detail::SetIo(image.get());
    std::optional<Model> m = ReadBack(base);
    if (!m || m->size() < n) ++bad;
  }
  isam_detail::SetIo(nullptr);
  *images = cuts.size();
  return bad;
}

TEST(SumsPowerCut, EveryRecordReadsAfterACut) {
  size_t images = 0, bad = BadImagesAfterCuts(false, &images);
  EXPECT_EQ(bad, 0u) << "of " << images;
  EXPECT_GT(images, 100u);
}

TEST(SumsPowerCut, WithoutTheRecordsTheChecksumsAreLost) {
  size_t images = 0, bad = BadImagesAfterCuts(true, &images);
  EXPECT_GT(bad, images / 10) << "of " << images;
}

}  // namespace
