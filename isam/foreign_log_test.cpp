// A redo log belongs to its pair. One left beside another library (copied
// in by hand, or the pair replaced under it) must never be applied: its
// after-images would overwrite the nodes and blocks of a pair they were
// never made for. It is set aside under a name of its own, and the open
// says so. The three files copied together elsewhere still replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "isam/testing/durability_util.h"
#include "isam/testing/io_doubles.h"

namespace {

using namespace durability;
using isam_detail::MemFs;

const std::string kBase = "/m/DadoZado";

// Saves `count` new patches (tones from `first`, every `stride`); the model follows.
void Save(int fd, Model& m, uint32_t first, uint32_t stride, int count) {
  for (int i = 0; i < count; ++i) {
    Step s;
    s.tone = first + uint32_t(i) * stride;
    s.rec = Rec(s.tone, "Strings", uint32_t(m.size() + 1));
    ASSERT_TRUE(Perform(fd, s)) << iserrno;
    ApplyToModel(s, m);
  }
}

// A library in fs: a pair closed cleanly after `before` saves, then
// opened again and `after` more saves that only the log has (a power cut).
struct Library {
  std::unique_ptr<MemFs> fs = std::make_unique<MemFs>();
  Model closed, logged;
};

Library Make(uint32_t first, uint32_t stride, int before, int after) {
  Library lib;
  isam_detail::SetIo(lib.fs.get());
  EXPECT_TRUE(CreatePair(kBase));
  int fd = isopen(kBase.c_str(), ISINOUT + ISAUTOLOCK);
  Save(fd, lib.closed, first, stride, before);
  isclose(fd);
  lib.logged = lib.closed;
  if (after > 0) {
    fd = isopen(kBase.c_str(), ISINOUT + ISAUTOLOCK);
    Save(fd, lib.logged, first + uint32_t(before) * stride, stride, after);
    std::unique_ptr<MemFs> cut = lib.fs->CrashKeepingNothing();
    isclose(fd);  // on the machine that lost its power
    lib.fs = std::move(cut);
  }
  isam_detail::SetIo(nullptr);
  return lib;
}

MemFs::Bytes File(const MemFs& fs, const std::string& name) {
  MemFs::Bytes b;
  EXPECT_TRUE(fs.Get(name, b)) << name;
  return b;
}

// The name of the log set aside in fs, "" when none.
std::string SetAside(const MemFs& fs) {
  for (const std::string& n : fs.Names())
    if (n.rfind(kBase + ".log.foreign-", 0) == 0) return n;
  return "";
}

class ForeignLog : public ::testing::Test {
 protected:
  void TearDown() override { isam_detail::SetIo(nullptr); }
};

TEST_F(ForeignLog, FromAnotherLibraryIsSetAsideAndNeverApplied) {
  struct Case {
    const char* what;
    Library here, there;
  };
  Case cases[] = {
      // The same number of saves of other patches: the same dictionary as
      // the foreign log began with, only the nodes and blocks differ.
      {"a library of the same shape", Make(1, 2, 8, 0), Make(2, 2, 8, 5)},
      // An older copy of the very library the log was written for.
      {"an older copy of its own library", Make(1, 2, 6, 0), Make(1, 2, 8, 5)},
      // A library with more patches than the log's.
      {"a larger library", Make(100, 1, 40, 0), Make(2, 2, 8, 5)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemFs& fs = *c.here.fs;
    if (std::string(c.what) == "a library of the same shape") {
      // The hard case: nothing but the content tells the two apart.
      MemFs::Bytes a = File(fs, kBase + ".idx"), b = File(*c.there.fs, kBase + ".idx");
      ASSERT_TRUE(std::equal(a.begin(), a.begin() + 54, b.begin()));
    }
    MemFs::Bytes log = File(*c.there.fs, kBase + ".log");
    fs.Put(kBase + ".log", log);
    isam_detail::SetIo(&fs);
    int fd = isopen(kBase.c_str(), ISINOUT + ISAUTOLOCK);
    ASSERT_GE(fd, 0) << iserrno;
    std::string aside = isforeignlog() ? isforeignlog() : "";
    isclose(fd);
    ASSERT_EQ(aside.rfind(kBase + ".log.foreign-", 0), 0u) << "set aside as '" << aside << "'";
    std::optional<Model> got = ReadBack(kBase);
    EXPECT_EQ(isforeignlog(), nullptr);  // said by the open that set it aside only
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.here.closed) << Describe(*got);
    EXPECT_FALSE(fs.Exists(kBase + ".log"));
    ASSERT_EQ(SetAside(fs), aside);
    EXPECT_EQ(File(fs, aside), log);  // kept as it came, for whoever owns it
    // It stays aside: the library works on with a log of its own.
    fd = isopen(kBase.c_str(), ISINOUT + ISAUTOLOCK);
    Model m = c.here.closed;
    Save(fd, m, 1000, 1, 3);
    EXPECT_EQ(isforeignlog(), nullptr);
    std::unique_ptr<MemFs> cut = fs.CrashKeepingNothing();
    isclose(fd);
    isam_detail::SetIo(cut.get());
    got = ReadBack(kBase);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, m);
    isam_detail::SetIo(nullptr);
  }
}

// A reader that cannot write leaves the foreign log where it is, and shows
// nothing of it.
TEST_F(ForeignLog, IsNotShownToAReader) {
  // Refuses to open anything for writing, as a read-only library would.
  struct ReadOnly : isam_detail::FaultyIo {
    using FaultyIo::FaultyIo;
    int Open(const char* path, int flags, mode_t mode) override {
      if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EACCES;
        return -1;
      }
      return FaultyIo::Open(path, flags, mode);
    }
  };
  Library here = Make(1, 2, 8, 0), there = Make(2, 2, 8, 5);
  here.fs->Put(kBase + ".log", File(*there.fs, kBase + ".log"));
  ReadOnly ro(*here.fs);
  isam_detail::SetIo(&ro);
  std::optional<Model> got = ReadBack(kBase, ISINPUT + ISAUTOLOCK);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, here.closed);
  EXPECT_TRUE(here.fs->Exists(kBase + ".log"));
  EXPECT_EQ(SetAside(*here.fs), "");
}

// The three files copied together into another folder are the same pair:
// its log is replayed there, and the copy's name is no part of it.
TEST_F(ForeignLog, TheThreeFilesCopiedTogetherStillReplay) {
  Library lib = Make(1, 2, 8, 5);
  for (const std::string& to : {std::string("/elsewhere/DadoZado"), std::string("/m/Backup")}) {
    SCOPED_TRACE(to);
    MemFs copy;
    for (const char* ext : {".idx", ".dat", ".log"}) copy.Put(to + ext, File(*lib.fs, kBase + ext));
    isam_detail::SetIo(&copy);
    std::optional<Model> got = ReadBack(to);
    EXPECT_EQ(isforeignlog(), nullptr);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, lib.logged) << Describe(*got);
    EXPECT_NE(lib.logged, lib.closed);
    isam_detail::SetIo(nullptr);
  }
}

}  // namespace
