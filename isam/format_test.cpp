// The files' bytes: a new pair, splits, duplicate numbers, free lists, slots,
// bad dictionaries, other node sizes and compressed entries.
#include <random>
#include <set>

#include "isam/isam_io.h"
#include "isam/test_util.h"

using namespace isam_test;

namespace {

class Format : public TempDir {
 protected:
  // The patch file open as the program opens it: every call's changes are
  // in the files when it returns.
  int CreateShared() {
    int fd = CreatePatchFile();
    EXPECT_EQ(isclose(fd), 0);
    return Open();
  }
  std::vector<uint8_t> Node(const std::vector<uint8_t>& f, uint32_t n, size_t ns = 512) {
    size_t off = (n - 1) * ns;
    if (f.size() < off + ns) return {};
    return std::vector<uint8_t>(f.begin() + long(off), f.begin() + long(off + ns));
  }
  // Leaf entries of the primary index: the tone numbers in order.
  std::vector<uint32_t> PrimaryTones(const std::vector<uint8_t>& node) {
    std::vector<uint32_t> t;
    for (size_t off = 2; off + 22 <= Be16(node, 0); off += 22) t.push_back(Be32(node, off));
    return t;
  }
  std::vector<uint32_t> Range(uint32_t a, uint32_t b) {
    std::vector<uint32_t> v;
    for (uint32_t i = a; i <= b; ++i) v.push_back(i);
    return v;
  }
};

TEST_F(Format, NewPatchFileHasFourNodes) {
  int fd = CreatePatchFile();
  dictinfo di{};
  ASSERT_EQ(isindexinfo(fd, &di, 0), 0);
  EXPECT_EQ(di.nkeys, 2);
  EXPECT_EQ(di.recsize, 90);
  EXPECT_EQ(di.idxsize, 511);
  EXPECT_EQ(di.nrecords, 0);
  ASSERT_EQ(isclose(fd), 0);

  auto f = ReadAll(idx());
  ASSERT_EQ(f.size(), 2048u);
  EXPECT_EQ(ReadAll(dat()).size(), 0u);
  const uint8_t head[] = {0xFE, 0x53, 2, 2, 4, 4, 0x01, 0xFF, 0, 2, 7, 2, 0, 0, 90, 0, 0, 0, 2};
  for (size_t i = 0; i < sizeof head; ++i) EXPECT_EQ(f[i], head[i]) << "dictionary byte " << i;
  for (size_t i = 19; i < 33; ++i) EXPECT_EQ(f[i], 0) << i;
  EXPECT_EQ(Be32(f, 33), 0u);  // last record number
  EXPECT_EQ(Be32(f, 37), 4u);  // last node number
  EXPECT_EQ(Be32(f, 45), 1u);  // next unique identifier
  EXPECT_EQ(Be32(f, 49), 0u);
  EXPECT_EQ(f[53], 0);

  auto n2 = Node(f, 2);
  const uint8_t desc[] = {0, 30, 0, 0, 0, 0,                                 // used 30, no next node
                          0, 12, 0, 0, 0, 3, 0, 0, 18, 0, 0, 0,              // primary: root 3
                          0, 12, 0, 0, 0, 4, 0, 0x80, 11, 0, 79, 0};         // instrument: root 4, dups
  for (size_t i = 0; i < sizeof desc; ++i) EXPECT_EQ(n2[i], desc[i]) << "node 2 byte " << i;
  for (size_t i = 30; i < 509; ++i) ASSERT_EQ(n2[i], 0) << i;
  EXPECT_EQ(n2[509], 0xFF);
  EXPECT_EQ(n2[510], 0x7E);
  EXPECT_EQ(n2[511], 0);
  for (uint32_t n : {3u, 4u}) {
    auto r = Node(f, n);
    EXPECT_EQ(Be16(r, 0), 2u);
    for (size_t i = 2; i < 512; ++i) ASSERT_EQ(r[i], 0) << "node " << n << " byte " << i;
  }

  fd = Open();
  keydesc ik = InstrumentKey(), pk = PrimaryKey();
  Rec got;
  for (keydesc* k : {&pk, &ik}) {
    ASSERT_EQ(isstart(fd, k, 0, got.b, ISFIRST), 0);
    EXPECT_EQ(isread(fd, got.b, ISNEXT), -1);
    EXPECT_EQ(iserrno, kIsamEndOfFile);
    EXPECT_EQ(isread(fd, got.b, ISPREV), -1);
    EXPECT_EQ(iserrno, kIsamEndOfFile);
  }
}

TEST_F(Format, SlotsAndBlocks) {
  int fd = CreateShared();
  Rec first(0x01020304, "Piano", "one");
  ASSERT_EQ(iswrite(fd, first.b), 0);
  auto d = ReadAll(dat());
  ASSERT_EQ(d.size(), 512u);  // written at once, in whole blocks
  EXPECT_EQ(std::memcmp(d.data(), first.b, 90), 0);
  EXPECT_EQ(d[90], 0x0A);
  for (size_t i = 91; i < 512; ++i) ASSERT_EQ(d[i], 0);
  for (uint32_t t = 2; t <= 6; ++t) {
    Rec r(t, "Piano");
    ASSERT_EQ(iswrite(fd, r.b), 0);
  }
  d = ReadAll(dat());
  ASSERT_EQ(d.size(), 1024u);
  Rec sixth(6, "Piano");
  EXPECT_EQ(std::memcmp(d.data() + 455, sixth.b, 90), 0);
  EXPECT_EQ(d[545], 0x0A);
  // The index file is written at once too.
  auto f = ReadAll(idx());
  EXPECT_EQ(Be32(f, 33), 6u);
  EXPECT_EQ(PrimaryTones(Node(f, 3)), (std::vector<uint32_t>{2, 3, 4, 5, 6, 0x01020304}));
}

TEST_F(Format, AscendingRootSplit) {
  int fd = CreateShared();
  for (uint32_t t = 1; t <= 24; ++t) {
    Rec r(t, "Piano");
    ASSERT_EQ(iswrite(fd, r.b), 0);
  }
  auto f = ReadAll(idx());
  EXPECT_EQ(Be32(f, 37), 6u);
  auto root = Node(f, 3), n5 = Node(f, 5), n6 = Node(f, 6);
  EXPECT_EQ(root[510], 1);
  ASSERT_EQ(Be16(root, 0), 2u + 2 * 22);
  EXPECT_EQ(Be32(root, 2), 23u);
  EXPECT_EQ(Be32(root, 2 + 18), 5u);
  EXPECT_EQ(Be32(root, 24), 23u);
  EXPECT_EQ(Be32(root, 24 + 18), 6u);
  EXPECT_EQ(n5[510], 0);
  EXPECT_EQ(n5[509], 0);
  EXPECT_EQ(PrimaryTones(n5), Range(1, 23));
  EXPECT_EQ(PrimaryTones(n6), Range(24, 24));
  for (size_t i = 2 + 22; i < 509; ++i) ASSERT_EQ(n6[i], 0) << i;
  // The leaf pointers are the record numbers.
  EXPECT_EQ(Be32(n5, 2 + 18), 1u);
  EXPECT_EQ(Be32(n6, 2 + 18), 24u);
  // Walking the split tree both ways.
  Rec got;
  keydesc pk = PrimaryKey();
  ASSERT_EQ(isstart(fd, &pk, 0, got.b, ISFIRST), 0);
  for (uint32_t t = 1; t <= 24; ++t) {
    ASSERT_EQ(isread(fd, got.b, ISNEXT), 0);
    EXPECT_EQ(got.tone(), t);
  }
  for (uint32_t t = 23; t >= 1; --t) {
    ASSERT_EQ(isread(fd, got.b, ISPREV), 0);
    EXPECT_EQ(got.tone(), t);
  }
}

TEST_F(Format, MixedRootSplit) {
  int fd = CreateShared();
  for (uint32_t t = 2; t <= 24; ++t) {
    Rec r(t, "Piano");
    ASSERT_EQ(iswrite(fd, r.b), 0);
  }
  Rec r(1, "Piano");
  ASSERT_EQ(iswrite(fd, r.b), 0);
  auto f = ReadAll(idx());
  auto root = Node(f, 3);
  EXPECT_EQ(root[510], 1);
  EXPECT_EQ(Be32(root, 2), 12u);
  EXPECT_EQ(Be32(root, 24), 12u);
  EXPECT_EQ(Be32(root, 20), 5u);
  EXPECT_EQ(Be32(root, 42), 6u);
  EXPECT_EQ(PrimaryTones(Node(f, 5)), Range(1, 12));
  EXPECT_EQ(PrimaryTones(Node(f, 6)), Range(13, 24));
  // A key equal to the separator is still refused.
  Rec dup12(12, "Organ");
  EXPECT_EQ(iswrite(fd, dup12.b), -1);
  EXPECT_EQ(iserrno, kIsamDuplicate);
  Rec dup13(13, "Organ");
  EXPECT_EQ(iswrite(fd, dup13.b), -1);
  EXPECT_EQ(iserrno, kIsamDuplicate);
}

TEST_F(Format, InstrumentLeafSplitsAtThirty) {
  int fd = CreateShared();
  // Thirty different instruments in ascending order: 29 and 1.
  for (uint32_t t = 1; t <= 30; ++t) {
    char name[11];
    std::snprintf(name, sizeof name, "I%03u", t);
    Rec r(t, name);
    ASSERT_EQ(iswrite(fd, r.b), 0);
  }
  auto f = ReadAll(idx());
  // Node 4, the instrument root, now points to the two leaves.
  auto root = Node(f, 4);
  ASSERT_EQ(root[510], 1);
  ASSERT_EQ(Be16(root, 0), 2u + 2 * 17);
  auto left = Node(f, Be32(root, 2 + 13)), right = Node(f, Be32(root, 19 + 13));
  EXPECT_EQ(Be16(left, 0), 2u + 29 * 17);
  EXPECT_EQ(Be16(right, 0), 2u + 17);
}

TEST_F(Format, PianoDuplicates) {
  int fd = CreateShared();
  Rec a(1, "Piano", "a"), b(2, "Piano", "b"), c(3, "Piano", "c"), o(4, "Organ", "o"), s(5, "Strings", "s");
  for (Rec* r : {&a, &b, &c, &o, &s}) ASSERT_EQ(iswrite(fd, r->b), 0);
  auto dupsInNode4 = [&]() {
    auto n = Node(ReadAll(idx()), 4);
    std::vector<std::pair<std::string, uint32_t>> v;  // instrument, dup*100 + record
    for (size_t off = 2; off + 17 <= Be16(n, 0); off += 17)
      v.push_back({std::string(reinterpret_cast<const char*>(&n[off])), Be16(n, off + 11) * 100 + Be32(n, off + 13)});
    return v;
  };
  using V = std::vector<std::pair<std::string, uint32_t>>;
  EXPECT_EQ(dupsInNode4(), (V{{"Organ", 4}, {"Piano", 1}, {"Piano", 102}, {"Piano", 203}, {"Strings", 5}}));

  keydesc ik = InstrumentKey();
  auto readPianos = [&]() {
    Rec key(0, "Piano");
    EXPECT_EQ(isstart(fd, &ik, 0, key.b, ISEQUAL), 0);
    std::string order;
    Rec got;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(isread(fd, got.b, ISNEXT), 0);
      order += got.b[18];
    }
    return order;
  };
  EXPECT_EQ(readPianos(), "abcs");

  // Rewriting with the instrument unchanged keeps the place.
  Rec key(1, "");
  keydesc pk = PrimaryKey();
  ASSERT_EQ(isstart(fd, &pk, 0, key.b, ISEQUAL), 0);
  Rec got;
  ASSERT_EQ(isread(fd, got.b, ISNEXT), 0);
  Rec a2(1, "Piano", "A");
  ASSERT_EQ(isrewcurr(fd, a2.b), 0);
  EXPECT_EQ(readPianos(), "Abcs");
  // To Organ and back makes it the last Piano, duplicate number 3.
  Rec k1(1, "");
  ASSERT_EQ(isstart(fd, &pk, 0, k1.b, ISEQUAL), 0);
  ASSERT_EQ(isread(fd, k1.b, ISNEXT), 0);
  Rec a3(1, "Organ", "A");
  ASSERT_EQ(isrewcurr(fd, a3.b), 0);
  Rec a4(1, "Piano", "A");
  ASSERT_EQ(isrewcurr(fd, a4.b), 0);
  EXPECT_EQ(readPianos(), "bcAs");
  EXPECT_EQ(dupsInNode4(), (V{{"Organ", 4}, {"Piano", 102}, {"Piano", 203}, {"Piano", 301}, {"Strings", 5}}));
}

TEST_F(Format, DeletingTheOnlyRecord) {
  int fd = CreateShared();
  Rec r(1, "Piano");
  ASSERT_EQ(iswrite(fd, r.b), 0);
  ASSERT_EQ(isdelete(fd, r.b), 0);
  auto f = ReadAll(idx());
  EXPECT_EQ(Be32(f, 33), 0u);  // number 1 went back to the counter
  EXPECT_EQ(Be32(f, 25), 0u);  // record free list still empty
  for (uint32_t n : {3u, 4u}) {
    auto nd = Node(f, n);
    EXPECT_EQ(Be16(nd, 0), 2u);
    EXPECT_EQ(nd[510], 0);
  }
  auto d = ReadAll(dat());
  for (size_t i = 0; i < 91; ++i) ASSERT_EQ(d[i], 0);
}

TEST_F(Format, DeletingARootChildGivesNodesBack) {
  int fd = CreateShared();
  for (uint32_t t = 1; t <= 24; ++t) {
    Rec r(t, "Piano");
    ASSERT_EQ(iswrite(fd, r.b), 0);
  }
  Rec r24(24, "");
  ASSERT_EQ(isdelete(fd, r24.b), 0);  // node 6 empties: it is the last node
  auto f = ReadAll(idx());
  EXPECT_EQ(Be32(f, 37), 5u);
  EXPECT_EQ(Be32(f, 29), 0u);
  auto root = Node(f, 3);
  EXPECT_EQ(Be16(root, 0), 2u + 22);
  EXPECT_EQ(root[510], 1);
  for (uint32_t t = 1; t <= 23; ++t) {
    Rec r(t, "");
    ASSERT_EQ(isdelete(fd, r.b), 0) << t;
  }
  f = ReadAll(idx());
  root = Node(f, 3);
  EXPECT_EQ(Be16(root, 0), 2u);
  EXPECT_EQ(root[510], 0);
  // Node 6 became the record free list; node 5, no longer the last node,
  // heads the node free list itself.
  EXPECT_EQ(Be32(f, 37), 6u);
  EXPECT_EQ(Be32(f, 25), 6u);
  EXPECT_EQ(Be32(f, 29), 5u);
  auto n5 = Node(f, 5);
  EXPECT_EQ(Be16(n5, 0), 6u);
  EXPECT_EQ(n5[509], 0xFE);
  EXPECT_EQ(n5[510], 0x7F);
  // The record numbers went back, the last to the counter.
  Rec again(7, "Piano");
  ASSERT_EQ(iswrite(fd, again.b), 0);
  Rec k(7, "");
  ASSERT_EQ(isread(fd, k.b, ISEQUAL), 0);
  EXPECT_EQ(k, again);
}

TEST_F(Format, FreeListReuseOrder) {
  int fd = CreateShared();
  for (uint32_t t = 1; t <= 5; ++t) {
    Rec r(t, "Piano");
    ASSERT_EQ(iswrite(fd, r.b), 0);
  }
  Rec r3(3, ""), r2(2, ""), r5(5, "");
  ASSERT_EQ(isdelete(fd, r3.b), 0);
  auto f = ReadAll(idx());
  EXPECT_EQ(Be32(f, 25), 5u);  // a new free-list node, handed out as node 5
  EXPECT_EQ(Be32(f, 37), 5u);
  auto n5 = Node(f, 5);
  EXPECT_EQ(Be16(n5, 0), 10u);
  EXPECT_EQ(Be32(n5, 2), 0u);
  EXPECT_EQ(Be32(n5, 6), 3u);
  EXPECT_EQ(n5[509], 0xFF);
  EXPECT_EQ(n5[510], 0x7F);
  ASSERT_EQ(isdelete(fd, r2.b), 0);
  ASSERT_EQ(isdelete(fd, r5.b), 0);  // the highest: the counter goes down
  f = ReadAll(idx());
  EXPECT_EQ(Be32(f, 33), 4u);
  EXPECT_EQ(Be16(Node(f, 5), 0), 14u);
  dictinfo di{};
  ASSERT_EQ(isindexinfo(fd, &di, 0), 0);
  EXPECT_EQ(di.nrecords, 2);

  auto slotOf = [&](uint32_t tone) {
    auto d = ReadAll(dat());
    for (size_t s = 0; (s + 1) * 91 <= d.size(); ++s)
      if (d[s * 91 + 90] == 0x0A && d[s * 91 + 3] == tone && d[s * 91] == 0) return uint32_t(s + 1);
    return 0u;
  };
  Rec a(10, "Piano"), b(11, "Piano"), c(12, "Piano");
  ASSERT_EQ(iswrite(fd, a.b), 0);
  EXPECT_EQ(slotOf(10), 2u);  // given back last, handed out first
  ASSERT_EQ(iswrite(fd, b.b), 0);
  EXPECT_EQ(slotOf(11), 3u);
  // The emptied free-list node goes back as node number 5 (the counter).
  ASSERT_EQ(iswrite(fd, c.b), 0);
  EXPECT_EQ(slotOf(12), 5u);
  f = ReadAll(idx());
  EXPECT_EQ(Be32(f, 25), 0u);
  EXPECT_EQ(Be32(f, 37), 4u);
  EXPECT_EQ(Be32(f, 33), 5u);
}

TEST_F(Format, BadDictionariesGive105) {
  int fd = CreatePatchFile();
  Rec r(1, "Piano");
  ASSERT_EQ(iswrite(fd, r.b), 0);
  ASSERT_EQ(isclose(fd), 0);
  const auto good = ReadAll(idx());
  struct Case {
    const char* what;
    size_t off;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"first validation byte", 0, {0xFD}},
      {"second validation byte", 1, {0x54}},
      {"format number", 11, {3}},
      {"node size 127", 6, {0x00, 0x7E}},
      {"node size 513", 6, {0x02, 0x00}},
      {"no key description", 15, {0, 0, 0, 0}},
      {"key description beyond the end", 15, {0, 0, 0, 99}},
      {"no indexes", 8, {0, 0}},
      {"more indexes than described", 8, {0, 3}},
      {"record length 0", 13, {0, 0}},
      {"key description used count", 512, {0x01, 0xFF}},
      {"key entry length", 518, {0, 13}},
      {"constants", 2, {3}},
      {"last node beyond the index file", 37, {0, 0, 0, 9}},
      {"last record beyond the data file", 33, {0, 0, 0, 9}},
      {"record free list beyond the last node", 25, {0, 0, 0, 5}},
      {"node free list beyond the last node", 29, {0, 0, 0, 5}},
      {"root beyond the last node", 520, {0, 0, 0, 5}},
  };
  for (const Case& c : cases) {
    auto bad = good;
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + long(c.off));
    WriteAll(idx(), bad);
    EXPECT_EQ(Open(), -1) << c.what;
    EXPECT_EQ(iserrno, kIsamCorrupted) << c.what;
  }
  WriteAll(idx(), std::vector<uint8_t>(good.begin(), good.begin() + 20));
  EXPECT_EQ(Open(), -1);
  EXPECT_EQ(iserrno, kIsamCorrupted);
  WriteAll(idx(), good);
  EXPECT_EQ(Open(), 0);
}

// A counter damaged while the pair is open (another program, a disk fault)
// must not make a call write far past the end of a file: the call fails
// with 105 and the file keeps its length.
TEST_F(Format, ADamagedCounterNeverGrowsAFileFarPastItsEnd) {
  int fd = CreatePatchFile();
  Rec r(1, "Piano");
  ASSERT_EQ(iswrite(fd, r.b), 0);
  ASSERT_EQ(isclose(fd), 0);
  fd = Open();
  ASSERT_GE(fd, 0);
  auto f = ReadAll(idx());
  f[33] = 0x05;  // last record number 0x05000001: a slot 7.6 GB into the data file
  WriteAll(idx(), f);
  struct stat before {}, after {};
  ASSERT_EQ(stat(dat().c_str(), &before), 0);
  Rec n(2, "Organ");
  EXPECT_EQ(iswrite(fd, n.b), -1);
  EXPECT_EQ(iserrno, kIsamCorrupted);
  ASSERT_EQ(stat(dat().c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_LT(after.st_blocks, 64);
}

// A dictionary that no longer fits the open pair gives 105, also when the
// call before failed with a system error.
TEST_F(Format, DictionaryChangedUnderAnOpenPair) {
  int fd = CreatePatchFile();
  Rec r(1, "Piano");
  ASSERT_EQ(iswrite(fd, r.b), 0);
  ASSERT_EQ(isclose(fd), 0);
  fd = Open();
  ASSERT_GE(fd, 0) << iserrno;
  auto f = ReadAll(idx());
  f[14] = 91;  // record length
  WriteAll(idx(), f);
  EXPECT_EQ(isopen((dir_ + "/Missing").c_str(), ISINOUT + ISAUTOLOCK), -1);
  EXPECT_EQ(iserrno, ENOENT);
  Rec got;
  EXPECT_EQ(isread(fd, got.b, ISFIRST), -1);
  EXPECT_EQ(iserrno, kIsamCorrupted);
}

// A pair with 256-byte nodes, which the layer reads and changes but never builds.
TEST_F(Format, SmallerNodeSize) {
  int fd = CreatePatchFile();
  ASSERT_EQ(isclose(fd), 0);
  auto f = ReadAll(idx());
  std::vector<uint8_t> g(256 * 4, 0);
  std::copy(f.begin(), f.begin() + 54, g.begin());
  g[6] = 0;
  g[7] = 255;
  for (int n = 2; n <= 4; ++n) {
    auto src = Node(f, uint32_t(n));
    auto* dst = &g[size_t(n - 1) * 256];
    std::copy(src.begin(), src.begin() + 40, dst);
    dst[253] = src[509];
    dst[254] = src[510];
  }
  WriteAll(idx(), g);
  fd = Open();
  ASSERT_EQ(fd, 0) << iserrno;
  dictinfo di{};
  ASSERT_EQ(isindexinfo(fd, &di, 0), 0);
  EXPECT_EQ(di.idxsize, 255);
  for (uint32_t t = 0; t < 200; ++t) {
    uint32_t tone = (t * 7919u) % 1000;
    Rec r(tone, t % 3 ? "Piano" : "Organ");
    ASSERT_EQ(iswrite(fd, r.b), 0) << t;
  }
  ASSERT_EQ(isclose(fd), 0);
  auto h = ReadAll(idx());
  EXPECT_EQ(h.size() % 256, 0u);
  for (size_t n = 2; n * 256 <= h.size(); ++n) EXPECT_LE(Be16(h, (n - 1) * 256) & 0x7FFF, 253u) << n;
  fd = Open();
  Rec got;
  std::set<uint32_t> seen;
  uint32_t prev = 0;
  while (isread(fd, got.b, ISNEXT) == 0) {
    EXPECT_GE(got.tone(), prev);
    prev = got.tone();
    seen.insert(got.tone());
  }
  EXPECT_EQ(iserrno, kIsamEndOfFile);
  EXPECT_EQ(seen.size(), 200u);
}

// Entries with leading-byte, trailing-blank and duplicate compression, as
// another writer may leave them.
TEST_F(Format, ReadsCompressedEntries) {
  keydesc k{};
  k.flags = ISDUPS | COMPRESS;
  k.nparts = 1;
  k.part[0] = {0, 10, CHARTYPE};
  int fd = isbuild(base_.c_str(), 20, &k, ISINOUT + ISEXCLLOCK);
  ASSERT_GE(fd, 0);
  const char* keys[] = {"apple     ", "apple     ", "applesauce", "banana    "};
  for (int i = 0; i < 4; ++i) {
    char rec[20] = {};
    std::memcpy(rec, keys[i], 10);
    rec[10] = char('1' + i);
    ASSERT_EQ(iswrite(fd, rec), 0);
  }
  ASSERT_EQ(isclose(fd), 0);
  auto f = ReadAll(idx());
  std::vector<uint8_t> leaf = {0, 0};
  auto add = [&](std::initializer_list<int> bytes) {
    for (int b : bytes) leaf.push_back(uint8_t(b));
  };
  add({0, 5, 'a', 'p', 'p', 'l', 'e', 0, 0, 0x80, 0, 0, 1});  // marks: next entry has the same key
  add({0, 1, 0, 0, 0, 2});
  add({5, 0, 's', 'a', 'u', 'c', 'e', 0, 0, 0, 0, 0, 3});
  add({0, 4, 'b', 'a', 'n', 'a', 'n', 'a', 0, 0, 0, 0, 0, 4});
  leaf[1] = uint8_t(leaf.size());
  std::fill(f.begin() + 1024, f.begin() + 1024 + 509, 0);
  std::copy(leaf.begin(), leaf.end(), f.begin() + 1024);
  WriteAll(idx(), f);

  fd = Open();
  ASSERT_EQ(fd, 0) << iserrno;
  char got[20];
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(isread(fd, got, ISNEXT), 0) << i;
    EXPECT_EQ(std::string(got, 10), keys[i]);
    EXPECT_EQ(got[10], '1' + i);
  }
  char want[20] = {};
  std::memcpy(want, "applesauce", 10);
  ASSERT_EQ(isread(fd, want, ISEQUAL), 0);
  EXPECT_EQ(want[10], '3');
  // Changing the index writes the node compressed as far as it goes.
  char more[20] = {};
  std::memcpy(more, "apple     ", 10);
  more[10] = '5';
  ASSERT_EQ(iswrite(fd, more), 0);
  ASSERT_EQ(isclose(fd), 0);
  auto leaf2 = Node(ReadAll(idx()), 3);
  const uint8_t want2[] = {0, 54,
                           0, 5, 'a', 'p', 'p', 'l', 'e', 0, 0, 0x80, 0, 0, 1,
                           0, 1, 0x80, 0, 0, 2,
                           0, 2, 0, 0, 0, 5,
                           5, 0, 's', 'a', 'u', 'c', 'e', 0, 0, 0, 0, 0, 3,
                           0, 4, 'b', 'a', 'n', 'a', 'n', 'a', 0, 0, 0, 0, 0, 4};
  for (size_t i = 0; i < sizeof want2; ++i) EXPECT_EQ(leaf2[i], want2[i]) << i;
  fd = Open();
  std::string order;
  while (isread(fd, got, ISNEXT) == 0) order += got[10];
  EXPECT_EQ(order, "12534");
}

}  // namespace

namespace {

// A compressed index with duplicates under many writes and deletes: it reads
// back in key order, equal keys in write order, and every node fits.
TEST_F(Format, CompressedIndexUnderLoad) {
  keydesc rk{};
  rk.flags = ISNODUPS;
  rk.nparts = 1;
  rk.part[0] = {24, 4, LONGTYPE};
  int fd = isbuild(base_.c_str(), 32, &rk, ISINOUT + ISEXCLLOCK);
  ASSERT_GE(fd, 0);
  keydesc k{};
  k.flags = ISDUPS | COMPRESS;
  k.nparts = 1;
  k.part[0] = {0, 24, CHARTYPE};
  ASSERT_EQ(isaddindex(fd, &k), 0);
  std::vector<std::pair<std::string, uint32_t>> model;  // key, serial
  uint32_t rng = 12345;
  auto next = [&]() { return rng = rng * 1103515245u + 12345u, (rng >> 8); };
  auto serialRec = [](uint32_t serial, char* rec) {
    rec[24] = char(serial >> 24);
    rec[25] = char(serial >> 16);
    rec[26] = char(serial >> 8);
    rec[27] = char(serial);
  };
  for (uint32_t serial = 0; serial < 1500; ++serial) {
    char rec[32] = {};
    std::memset(rec, ' ', 24);
    int len = snprintf(rec, 25, "prefix%u", next() % 40);
    rec[len] = ' ';
    serialRec(serial, rec);
    ASSERT_EQ(iswrite(fd, rec), 0) << serial;
    model.push_back({std::string(rec, 24), serial});
    if (next() % 3 == 0) {
      size_t at = next() % model.size();
      char del[32] = {};
      serialRec(model[at].second, del);
      ASSERT_EQ(isdelete(fd, del), 0);
      model.erase(model.begin() + long(at));
    }
  }
  std::stable_sort(model.begin(), model.end(), [](auto& a, auto& b) { return a.first < b.first; });
  ASSERT_EQ(isclose(fd), 0);
  fd = Open();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(isstart(fd, &k, 0, nullptr, ISFIRST), 0);
  char got[32];
  for (auto& [key, serial] : model) {
    ASSERT_EQ(isread(fd, got, ISNEXT), 0);
    ASSERT_EQ(std::string(got, 24), key);
    ASSERT_EQ(uint32_t(uint8_t(got[26]) << 8 | uint8_t(got[27])), serial);
  }
  EXPECT_EQ(isread(fd, got, ISNEXT), -1);
  EXPECT_EQ(iserrno, kIsamEndOfFile);
  auto f = ReadAll(idx());
  for (size_t node = 2; node * 512 <= f.size(); ++node) ASSERT_LE(Be16(f, (node - 1) * 512) & 0x7FFF, 509u);
}

}  // namespace

namespace {

// A pair kept open with ISEXCLLOCK writes most changed blocks later (when
// their room is needed, and at the last close), never other bytes: the same
// calls leave the same files as a pair that writes every call through.
struct DeferCase {
  const char* name;
  bool durable;
  size_t mostDeferred;  // blocks that may wait
};

class DeferredWrites : public Format, public ::testing::WithParamInterface<DeferCase> {
 protected:
  void TearDown() override {
    isam_detail::SetMostDeferredForTest(16384);
    unsetenv("ISAMSYNC");
    Format::TearDown();
  }
  // Writes, rewrites (changing the instrument) and deletes; returns the
  // final files.
  std::pair<std::vector<uint8_t>, std::vector<uint8_t>> Run(bool exclusive) {
    iserase(base_.c_str());
    int fd = exclusive ? CreatePatchFile() : CreateShared();
    EXPECT_GE(fd, 0);
    std::mt19937 rng(11);
    static const char* names[] = {"Piano", "Organ", "Bass", "Strings", "Brass"};
    std::vector<uint32_t> tones;
    for (int i = 0; i < 600; ++i) {
      uint32_t t = rng();
      Rec r(t, names[rng() % 5], "x");
      EXPECT_EQ(iswrite(fd, r.b), 0);
      tones.push_back(t);
      if (i % 7 == 6) {
        Rec k(tones[rng() % tones.size()], "");
        EXPECT_EQ(isread(fd, k.b, ISEQUAL), 0);
        Rec nr(k.tone(), names[rng() % 5], "rewritten");
        EXPECT_EQ(isrewcurr(fd, nr.b), 0);
      }
      if (i % 5 == 4) {
        size_t at = rng() % tones.size();
        Rec k(tones[at], "");
        EXPECT_EQ(isdelete(fd, k.b), 0);
        tones.erase(tones.begin() + long(at));
      }
    }
    if (exclusive) {
      // A copy made while blocks still wait holds them.
      std::string copy = dir_ + "/Copy";
      iserase(copy.c_str());
      EXPECT_EQ(iscopy(fd, copy.c_str()), 0) << iserrno;
      copied = {ReadAll(copy + ".idx"), ReadAll(copy + ".dat")};
    }
    EXPECT_EQ(isclose(fd), 0);
    return {ReadAll(idx()), ReadAll(dat())};
  }
  std::pair<std::vector<uint8_t>, std::vector<uint8_t>> copied;
};

TEST_P(DeferredWrites, LeaveTheFilesOfWritingThrough) {
  if (!GetParam().durable) setenv("ISAMSYNC", "off", 1);
  isam_detail::SetMostDeferredForTest(GetParam().mostDeferred);
  auto through = Run(false);
  auto deferred = Run(true);
  ASSERT_GT(through.first.size(), 4096u);
  EXPECT_TRUE(through.first == deferred.first) << "index files differ";
  EXPECT_TRUE(through.second == deferred.second) << "data files differ";
  EXPECT_TRUE(copied == deferred) << "the copy differs";
}

INSTANTIATE_TEST_SUITE_P(Modes, DeferredWrites,
                         ::testing::Values(DeferCase{"Durable", true, 16384}, DeferCase{"NoLog", false, 16384},
                                           DeferCase{"DurableFewWaiting", true, 8},
                                           DeferCase{"NoLogFewWaiting", false, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
