// The power-cut model of the in-memory file system: what each way of making
// bytes durable keeps, per 512-byte sector. The durability tests trust it to
// be no kinder than a disk: a durable write must not carry the file's other
// unsynced writes along, even in the same page.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "isam/testing/io_doubles.h"

namespace {

using isam_detail::MemFs;
using Bytes = MemFs::Bytes;

struct Case {
  const char* what;
  // A file of 4096 bytes of 'a' on the disk; then a write of 'h' to sector
  // 0 (as a header), then one of 'r' over bytes 600..1099 (inside sectors 1
  // and 2, as a record), made as chosen; then the cut.
  bool recordDurable;  // the second write through PWriteDurable
  bool syncAfter;      // a sync of the file at the end
  std::vector<bool> keep;
  std::vector<size_t> sectors;
  char at0, at600, at1024;  // what the disk holds there after the cut
};

TEST(MemFsPowerCut, KeepsPerSectorWhatEachWriteMadeDurable) {
  const size_t whole = MemFs::kWhole;
  const Case cases[] = {
      {"nothing synced, nothing kept", false, false, {}, {}, 'a', 'a', 'a'},
      {"nothing synced, both kept", false, false, {true, true}, {}, 'h', 'r', 'r'},
      {"the record torn after its first sector", false, false, {false, true}, {whole, 1}, 'a', 'r', 'a'},
      {"the record torn before its first sector", false, false, {true, true}, {whole, 0}, 'h', 'a', 'a'},
      {"a durable record keeps its sectors, not the header in its page", true, false, {}, {}, 'a', 'r', 'r'},
      {"a durable record and the header kept by chance", true, false, {true}, {}, 'h', 'r', 'r'},
      {"a durable record is never torn", true, false, {false, true}, {whole, 0}, 'a', 'r', 'r'},
      {"a sync keeps everything", false, true, {}, {}, 'h', 'r', 'r'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemFs fs;
    fs.Put("f", Bytes(4096, 'a'));
    int fd = fs.Open("f", O_RDWR, 0);
    ASSERT_GE(fd, 0);
    std::string h(512, 'h'), r(500, 'r');
    ASSERT_EQ(fs.PWrite(fd, h.data(), h.size(), 0), 512);
    if (c.recordDurable) {
      ASSERT_EQ(fs.PWriteDurable(fd, r.data(), r.size(), 600), 0);
    } else {
      ASSERT_EQ(fs.PWrite(fd, r.data(), r.size(), 600), 500);
    }
    if (c.syncAfter) {
      ASSERT_EQ(fs.Fdatasync(fd), 0);
    }
    std::unique_ptr<MemFs> cut = fs.Crash(c.keep, c.sectors);
    Bytes b;
    ASSERT_TRUE(cut->Get("f", b));
    ASSERT_EQ(b.size(), 4096u);
    EXPECT_EQ(char(b[0]), c.at0);
    EXPECT_EQ(char(b[512]), 'a');  // in a sector written, but never changed
    EXPECT_EQ(char(b[600]), c.at600);
    EXPECT_EQ(char(b[1024]), c.at1024);
    EXPECT_EQ(char(b[1536]), 'a');  // never written
  }
}

// A durable write extending the file keeps the length that reaches its
// last sector; an unsynced one past it may be lost.
TEST(MemFsPowerCut, ADurableWriteCarriesTheLengthItNeeds) {
  MemFs fs;
  fs.Put("f", Bytes(512, 'a'));
  int fd = fs.Open("f", O_RDWR, 0);
  std::string r(100, 'r');
  ASSERT_EQ(fs.PWriteDurable(fd, r.data(), r.size(), 700), 0);
  ASSERT_EQ(fs.PWrite(fd, r.data(), r.size(), 2000), 100);
  Bytes b;
  ASSERT_TRUE(fs.CrashKeepingNothing()->Get("f", b));
  EXPECT_EQ(b.size(), 800u);
  EXPECT_EQ(char(b[799]), 'r');
}

}  // namespace
