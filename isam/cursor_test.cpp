// Positions, the current record across changes, failed changes, key types.
#include <algorithm>

#include "isam/test_util.h"

using namespace isam_test;

namespace {

// Drives the record calls on files under a base name in a temporary folder and checks which record
// the next read or rewrite lands on. A test builds a file, fills it, places the descriptor with
// isstart or isread, makes a change and reads on. The descriptor carries its position from call to
// call, so the order of calls is itself under test, and an extra read between two steps would
// alter the result. After a refused call iserrno is checked before the next record call can set it
// again.
class Cursor : public TempDir {
 protected:
  // Puts the instrument name in the record's third field as well. The ASSERT returns only from
  // this helper, so a test goes on after a failed write.
  void WriteTones(int fd, std::initializer_list<std::pair<uint32_t, const char*>> recs) {
    for (auto& [t, instr] : recs) {
      Rec r(t, instr, instr);
      ASSERT_EQ(iswrite(fd, r.b), 0) << t;
    }
  }
};

// The instrument index starts as Bass 2, Organ 4, Piano 1, 3, 5: by name, then in the order
// written.
TEST_F(Cursor, DeleteThenNextReturnsTheFollower) {
  int fd = CreatePatchFile();
  WriteTones(fd, {{1, "Piano"}, {2, "Bass"}, {3, "Piano"}, {4, "Organ"}, {5, "Piano"}});
  keydesc ik = InstrumentKey();
  Rec key(0, "Piano");
  // isstart only places the descriptor. The first ISNEXT after it returns the entry found, tone 1,
  // and not the one behind it.
  ASSERT_EQ(isstart(fd, &ik, 0, key.b, ISEQUAL), 0);
  Rec got;
  ASSERT_EQ(isread(fd, got.b, ISNEXT), 0);
  EXPECT_EQ(got.tone(), 1u);
  ASSERT_EQ(isread(fd, got.b, ISNEXT), 0);
  EXPECT_EQ(got.tone(), 3u);
  // The buffer still holds tone 3, which is also the current entry. Its place must outlive it, or
  // ISNEXT could not go on to 5.
  ASSERT_EQ(isdelete(fd, got.b), 0);
  ASSERT_EQ(isread(fd, got.b, ISNEXT), 0);
  EXPECT_EQ(got.tone(), 5u);
  ASSERT_EQ(isdelete(fd, got.b), 0);
  // Nothing is left to return at the place of 5, but the failed ISCURR keeps that place: ISPREV
  // still finds 1 before it.
  EXPECT_EQ(isread(fd, got.b, ISCURR), -1);
  EXPECT_EQ(iserrno, kIsamNoCurrent);
  ASSERT_EQ(isread(fd, got.b, ISPREV), 0);
  EXPECT_EQ(got.tone(), 1u);
  ASSERT_EQ(isread(fd, got.b, ISPREV), 0);
  EXPECT_EQ(got.tone(), 4u);  // Organ
  // Deleting the last entry: ISNEXT runs off the end.
  ASSERT_EQ(isread(fd, got.b, ISLAST), 0);
  EXPECT_EQ(got.tone(), 1u);
  ASSERT_EQ(isdelete(fd, got.b), 0);
  // Left are Bass 2 and Organ 4. Reaching the end does not lose the position, so ISPREV then gives
  // 4.
  EXPECT_EQ(isread(fd, got.b, ISNEXT), -1);
  EXPECT_EQ(iserrno, kIsamEndOfFile);
  ASSERT_EQ(isread(fd, got.b, ISPREV), 0);
  EXPECT_EQ(got.tone(), 4u);
}

TEST_F(Cursor, ChangesThroughAnotherDescriptor) {
  int fd = CreatePatchFile();
  WriteTones(fd, {{1, "Piano"}, {2, "Piano"}, {3, "Piano"}});
  ASSERT_EQ(isclose(fd), 0);
  int a = Open(), b = Open();
  ASSERT_EQ(a, 0);
  ASSERT_EQ(b, 1);
  Rec got;
  ASSERT_EQ(isread(a, got.b, ISNEXT), 0);
  ASSERT_EQ(isread(a, got.b, ISNEXT), 0);
  EXPECT_EQ(got.tone(), 2u);
  // b removes the record a is standing on. a has to go on from the place of 2 and find 3, then the
  // record b has added.
  ASSERT_EQ(isdelete(b, got.b), 0);
  Rec in(0x100, "Piano");  // sorts after 2 in b's and a's primary index, at the end
  ASSERT_EQ(iswrite(b, in.b), 0);
  ASSERT_EQ(isread(a, got.b, ISNEXT), 0);
  EXPECT_EQ(got.tone(), 3u);
  ASSERT_EQ(isread(a, got.b, ISNEXT), 0);
  EXPECT_EQ(got.tone(), 0x100u);
  // The record a read was rewritten by b: a's rewrite still finds it.
  Rec changed(0x100, "Organ", "by b");
  Rec k(0x100, "");
  ASSERT_EQ(isread(b, k.b, ISEQUAL), 0);
  // isrewcurr works on the record its own descriptor read last, which is why b reads 0x100 first.
  // a has it from its last ISNEXT.
  ASSERT_EQ(isrewcurr(b, changed.b), 0);
  Rec mine(0x100, "Strings", "by a");
  ASSERT_EQ(isrewcurr(a, mine.b), 0);
  Rec back(0x100, "");
  ASSERT_EQ(isread(b, back.b, ISEQUAL), 0);
  EXPECT_EQ(back, mine);
}

TEST_F(Cursor, RewriteNeedsASuccessfulReadLast) {
  int fd = CreatePatchFile();
  WriteTones(fd, {{1, "Piano"}, {2, "Organ"}});
  keydesc pk = PrimaryKey();
  Rec key(1, ""), got;
  ASSERT_EQ(isread(fd, key.b, ISEQUAL), 0);
  // The read before this gave a record to rewrite, but isstart reads none and takes that away,
  // even though it finds the same key.
  ASSERT_EQ(isstart(fd, &pk, 0, key.b, ISEQUAL), 0);
  EXPECT_EQ(isrewcurr(fd, key.b), -1);
  EXPECT_EQ(iserrno, kIsamNoCurrent);
  // iswrite and isdelete leave the current record.
  ASSERT_EQ(isread(fd, got.b, ISNEXT), 0);
  Rec other(9, "Bass");
  ASSERT_EQ(iswrite(fd, other.b), 0);
  // This record is not the current one. Tone 1 stays current through both calls, so the rewrite
  // below changes its instrument.
  ASSERT_EQ(isdelete(fd, other.b), 0);
  Rec changed(1, "Strings");
  ASSERT_EQ(isrewcurr(fd, changed.b), 0);
  // A failed search leaves no current record.
  Rec missing(7, "");
  EXPECT_EQ(isstart(fd, &pk, 0, missing.b, ISEQUAL), -1);
  // The failed isstart drops the position too, so all three modes report no current record and not
  // the end of the file.
  for (int mode : {ISNEXT, ISPREV, ISCURR}) {
    EXPECT_EQ(isread(fd, got.b, mode), -1);
    EXPECT_EQ(iserrno, kIsamNoCurrent);
  }
  EXPECT_EQ(isrewcurr(fd, changed.b), -1);
  EXPECT_EQ(iserrno, kIsamNoCurrent);
  EXPECT_EQ(isread(fd, missing.b, ISEQUAL), -1);
  EXPECT_EQ(isread(fd, got.b, ISNEXT), -1);
  EXPECT_EQ(iserrno, kIsamNoCurrent);
  // A read that runs off the end leaves no record to rewrite.
  ASSERT_EQ(isread(fd, got.b, ISLAST), 0);
  EXPECT_EQ(isread(fd, got.b, ISNEXT), -1);
  EXPECT_EQ(isrewcurr(fd, changed.b), -1);
  EXPECT_EQ(iserrno, kIsamNoCurrent);
}

TEST_F(Cursor, RewriteOfTheCurrentIndexKeyMovesTheCurrentEntry) {
  int fd = CreatePatchFile();
  WriteTones(fd, {{1, "Bass"}, {2, "Organ"}, {3, "Piano"}, {4, "Strings"}});
  keydesc ik = InstrumentKey();
  Rec key(0, "Organ"), got;
  ASSERT_EQ(isstart(fd, &ik, 0, key.b, ISEQUAL), 0);
  ASSERT_EQ(isread(fd, got.b, ISNEXT), 0);
  EXPECT_EQ(got.tone(), 2u);
  Rec moved(2, "Pulse");  // now between Piano and Strings
  // The order becomes Bass 1, Piano 3, Pulse 2, Strings 4. The position follows the entry: had it
  // stayed at Organ's old place, ISNEXT would give 3 and not 4.
  ASSERT_EQ(isrewcurr(fd, moved.b), 0);
  ASSERT_EQ(isread(fd, got.b, ISCURR), 0);
  EXPECT_EQ(got, moved);
  ASSERT_EQ(isread(fd, got.b, ISNEXT), 0);
  EXPECT_EQ(got.tone(), 4u);
  ASSERT_EQ(isread(fd, got.b, ISPREV), 0);
  EXPECT_EQ(got.tone(), 2u);
  ASSERT_EQ(isread(fd, got.b, ISPREV), 0);
  EXPECT_EQ(got.tone(), 3u);
}

TEST_F(Cursor, FailedChangesLeaveTheFilesAsTheyWere) {
  // Two indexes without duplicates: the second refuses after the first took the key.
  keydesc pk = PrimaryKey();
  int fd = isbuild(base_.c_str(), 90, &pk, ISINOUT + ISEXCLLOCK);
  ASSERT_EQ(fd, 0);
  keydesc uk{};
  uk.flags = ISNODUPS;
  uk.nparts = 1;
  uk.part[0] = {79, 11, CHARTYPE};
  ASSERT_EQ(isaddindex(fd, &uk), 0);
  for (uint32_t t = 1; t <= 40; ++t) {
    char name[11];
    std::snprintf(name, sizeof name, "N%u", t);
    // Tones are the even numbers 2 to 80, which leaves odd ones free as new primary keys: tone 3
    // is unused while N7 belongs to tone 14.
    Rec r(t * 2, name);
    ASSERT_EQ(iswrite(fd, r.b), 0);
  }
  // Comparing whole files also catches leftovers that no read would show, such as a key taken into
  // the first index and not removed again.
  auto idxBefore = ReadAll(idx()), datBefore = ReadAll(dat());
  Rec clash(3, "N7");  // new primary key, existing second key
  EXPECT_EQ(iswrite(fd, clash.b), -1);
  EXPECT_EQ(iserrno, kIsamDuplicate);
  EXPECT_EQ(ReadAll(idx()), idxBefore);
  EXPECT_EQ(ReadAll(dat()), datBefore);

  Rec key(10, ""), got;
  ASSERT_EQ(isread(fd, key.b, ISEQUAL), 0);
  // Tone 10 holds N5. Tone 11 is free, but N9 belongs to tone 18, so the change to the first key
  // has to be undone.
  Rec rew(11, "N9");  // both keys change, the second clashes
  EXPECT_EQ(isrewcurr(fd, rew.b), -1);
  EXPECT_EQ(iserrno, kIsamDuplicate);
  EXPECT_EQ(ReadAll(idx()), idxBefore);
  EXPECT_EQ(ReadAll(dat()), datBefore);

  // A new unique index over values that repeat.
  keydesc dk{};
  dk.flags = ISNODUPS;
  dk.nparts = 1;
  dk.part[0] = {4, 4, CHARTYPE};  // zero in every record
  EXPECT_EQ(isaddindex(fd, &dk), -1);
  EXPECT_EQ(iserrno, kIsamDuplicate);
  EXPECT_EQ(ReadAll(idx()), idxBefore);
  dictinfo di{};
  ASSERT_EQ(isindexinfo(fd, &di, 0), 0);
  // The refused index is not counted, and asking for a third one fails.
  EXPECT_EQ(di.nkeys, 2);
  EXPECT_EQ(isindexinfo(fd, &dk, 3), -1);
  EXPECT_EQ(iserrno, kIsamBadKey);

  // The same index with duplicates is filled from the stored records.
  dk.flags = ISDUPS;
  ASSERT_EQ(isaddindex(fd, &dk), 0);
  EXPECT_GT(dk.rootnode, 4);
  EXPECT_EQ(dk.keylen, 4);
  ASSERT_EQ(isstart(fd, &dk, 0, got.b, ISFIRST), 0);
  std::vector<uint32_t> order;
  while (isread(fd, got.b, ISNEXT) == 0) order.push_back(got.tone());
  EXPECT_EQ(iserrno, kIsamEndOfFile);
  // All 40 records and no more: the refused tones 3 and 11 are not among them.
  ASSERT_EQ(order.size(), 40u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));  // record-number order among equals
  ASSERT_EQ(isclose(fd), 0);
  fd = Open();
  ASSERT_EQ(isindexinfo(fd, &di, 0), 0);
  EXPECT_EQ(di.nkeys, 3);
}

TEST_F(Cursor, KeyTypesAndDescendingOrder) {
  struct Case {
    const char* what;
    int type;
    int len;
    std::vector<std::vector<uint8_t>> ascending;  // values in the order ISNEXT must give
  };
  // Gives the bytes with the highest first on any host, as the shifts work on the value: 1.5f is
  // 0x3FC00000 and becomes 3F C0 00 00.
  auto f32 = [](float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return std::vector<uint8_t>{uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
  };
  auto f64 = [](double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    std::vector<uint8_t> b;
    for (int i = 7; i >= 0; --i) b.push_back(uint8_t(u >> (8 * i)));
    return b;
  };
  // The same bytes sort differently by type. As a signed int 80 00 is -32768 and FF FF is -1, so
  // both come before 00 00, while as unsigned characters they come after it.
  const Case cases[] = {
      {"char unsigned", CHARTYPE, 2, {{0x00, 0x01}, {0x01, 0x00}, {0x7F, 0xFF}, {0x80, 0x00}, {0xFF, 0x00}}},
      {"int signed", INTTYPE, 2, {{0x80, 0x00}, {0xFF, 0xFF}, {0x00, 0x00}, {0x00, 0x01}, {0x7F, 0xFF}}},
      {"long signed", LONGTYPE, 4, {{0x80, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFE}, {0, 0, 0, 0}, {0x01, 0, 0, 0}}},
      {"float", FLOATTYPE, 4, {f32(-1e9f), f32(-2.5f), f32(0.0f), f32(1.5f), f32(3e8f)}},
      {"double", DOUBLETYPE, 8, {f64(-1e300), f64(-0.5), f64(0.25), f64(7.0), f64(1e300)}},
      {"int descending", INTTYPE + ISDESC, 2, {{0x7F, 0xFF}, {0x00, 0x01}, {0x00, 0x00}, {0xFF, 0xFF}, {0x80, 0x00}}},
      {"char descending", CHARTYPE + ISDESC, 1, {{0xFF}, {0x80}, {0x41}, {0x00}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    keydesc k{};
    k.flags = ISNODUPS;
    k.nparts = 1;
    // The key starts at byte 2, so byte 0 is free to carry the value's index, and the longest key,
    // 8 bytes, ends at byte 9 of the 16.
    k.part[0] = {2, int16_t(c.len), int16_t(c.type)};
    int fd = isbuild(base_.c_str(), 16, &k, ISINOUT + ISEXCLLOCK);
    ASSERT_GE(fd, 0) << iserrno;
    // Written in reverse so that the order comes from the comparison.
    for (size_t i = c.ascending.size(); i-- > 0;) {
      char rec[16] = {};
      std::memcpy(rec + 2, c.ascending[i].data(), c.ascending[i].size());
      rec[0] = char(i);
      ASSERT_EQ(iswrite(fd, rec), 0);
    }
    // ISFIRST compares no key value, so the record may be null.
    ASSERT_EQ(isstart(fd, &k, 0, nullptr, ISFIRST), 0);
    char got[16];
    for (size_t i = 0; i < c.ascending.size(); ++i) {
      ASSERT_EQ(isread(fd, got, ISNEXT), 0);
      EXPECT_EQ(size_t(got[0]), i);
    }
    ASSERT_EQ(isclose(fd), 0);
    // The next case builds under the same name with another key, so both files have to go first.
    unlink(idx().c_str());
    unlink(dat().c_str());
  }
}

TEST_F(Cursor, StartWithAPartOfTheKey) {
  int fd = CreatePatchFile();
  WriteTones(fd, {{0x0100, "Piano"}, {0x0205, "Organ"}, {0x0201, "Bass"}, {0x0300, "Pad"}});
  keydesc pk = PrimaryKey();
  Rec key(0x0200, "");
  // Three leading bytes: 00 00 02 matches 0x0201 and 0x0205.
  ASSERT_EQ(isstart(fd, &pk, 3, key.b, ISEQUAL), 0);
  Rec got;
  ASSERT_EQ(isread(fd, got.b, ISNEXT), 0);
  EXPECT_EQ(got.tone(), 0x0201u);
  // Only the three bytes are compared here too. 0x0205 is greater than 0x0200 as a whole key but
  // equal in 00 00 02, so it is passed over for 0x0300.
  ASSERT_EQ(isstart(fd, &pk, 3, key.b, ISGREAT), 0);
  ASSERT_EQ(isread(fd, got.b, ISNEXT), 0);
  EXPECT_EQ(got.tone(), 0x0300u);
  EXPECT_EQ(isstart(fd, &pk, 19, key.b, ISEQUAL), -1);
  EXPECT_EQ(iserrno, kIsamBadArgument);
}

// Whatever makes isstart fail, the descriptor is left without a current entry.
TEST_F(Cursor, FailedStartLeavesNoCurrentEntry) {
  int fd = CreatePatchFile();
  WriteTones(fd, {{1, "Piano"}, {2, "Organ"}});
  keydesc pk = PrimaryKey();
  keydesc other{};
  other.nparts = 1;
  // No index of the file has this part, so the description is well formed but matches nothing.
  other.part[0] = {20, 4, CHARTYPE};
  Rec missing(9, "");
  struct Case {
    const char* what;
    keydesc* key;
    int length;
    char* record;
    int mode;
    int err;
  };
  const Case cases[] = {
      {"read mode", &pk, 0, missing.b, ISNEXT, kIsamBadArgument},
      {"unknown mode", &pk, 0, missing.b, 8, kIsamBadArgument},
      {"no key", nullptr, 0, missing.b, ISFIRST, kIsamBadArgument},
      {"length", &pk, 19, missing.b, ISEQUAL, kIsamBadArgument},
      {"no record", &pk, 0, nullptr, ISEQUAL, kIsamBadArgument},
      {"no such index", &other, 0, missing.b, ISFIRST, kIsamBadKey},
      {"no such key", &pk, 0, missing.b, ISEQUAL, kIsamNoRecord},
  };
  for (const Case& c : cases) {
    Rec got;
    // Gives every case a current entry to lose. Without it the ISNEXT below would fail from the
    // second case on merely because of the case before. If isstart kept the position, that ISNEXT
    // would return tone 2.
    ASSERT_EQ(isread(fd, got.b, ISFIRST), 0) << c.what;
    EXPECT_EQ(isstart(fd, c.key, c.length, c.record, c.mode), -1) << c.what;
    EXPECT_EQ(iserrno, c.err) << c.what;
    EXPECT_EQ(isread(fd, got.b, ISNEXT), -1) << c.what;
    EXPECT_EQ(iserrno, kIsamNoCurrent) << c.what;
  }
}

}  // namespace
