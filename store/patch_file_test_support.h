// For tests of the patch file's calls and of the commands built on them: a
// fresh library in a folder of its own, tones, another program holding the
// file, and instruments whose index has no duplicate number left. Tests
// only; nothing of the program includes it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "isam/testing/io_doubles.h"
#include "store/patch_store.h"

namespace store {

namespace patch_file_test {

inline PatchRecord Tone(uint8_t seed) {
  PatchRecord r{};
  for (int i = 0; i < 16; ++i) r.tone[i] = uint8_t((seed * 7 + i * 13) & 0x7F);
  r.tone[16] = 0x01 | 0x08;
  r.tone[17] = seed & 0x1F;
  return r;
}

// A new, empty patch file in a temporary folder that is the current one
// for the test's length.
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
    ASSERT_EQ(CreatePatchFile(kPatchFileName, &fd_), nullptr) << iserrno;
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
  // Closes the file and opens it as at start-up: with automatic locks, not
  // the creator's exclusive one.
  void Reopen() {
    isclose(fd_);
    fd_ = OpenPatchFile(kPatchFileName);
    ASSERT_GE(fd_, 0) << iserrno;
  }

  std::filesystem::path dir_, old_;
  int fd_ = -1;
};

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

// A disk that refuses every write with `error` (ENOSPC, EFBIG, EDQUOT, or a
// fault of the file such as EIO) while the object lives: the layer's file
// interface runs through the fault wrapper over the real file system.
class DiskRefusesWrites {
 public:
  explicit DiskRefusesWrites(int error) : io_(isam_detail::PosixIo()) {
    io_.FailAt(1, error, true, {isam_detail::IoKind::PWrite, isam_detail::IoKind::PWriteDurable});
    isam_detail::SetIo(&io_);
  }
  ~DiskRefusesWrites() { isam_detail::SetIo(nullptr); }
  DiskRefusesWrites(const DiskRefusesWrites&) = delete;
  DiskRefusesWrites& operator=(const DiskRefusesWrites&) = delete;
  // How many writes were refused: a case that refused none tested nothing.
  uint64_t refused() const { return io_.Failed(); }

 private:
  isam_detail::FaultyIo io_;
};

// The duplicate number of an index entry is 16 bits, so an instrument holds
// at most 65,536 patches. Rather than storing that many, the fixture sets
// the duplicate number of each full instrument's one entry to the last one:
// "Full" and "Bulk save" are full (tones 20 and 21), "Roomy" is not (tone
// 22).
class FullInstruments : public PatchFile {
 protected:
  void SetUp() override {
    PatchFile::SetUp();
    const char* instruments[] = {"Full", "Bulk save", "Roomy"};
    for (int i = 0; i < 3; ++i) {
      PatchRecord r = Tone(uint8_t(20 + i));
      std::strcpy(r.instrument, instruments[i]);
      ASSERT_EQ(WritePatch(fd_, &r).outcome, PatchOutcome::kSaved);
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

}  // namespace patch_file_test

}  // namespace store
