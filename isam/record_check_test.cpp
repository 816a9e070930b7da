// A record reached through an index must be the one its entry names: its
// slot in use and the entry's key bytes at the key's parts. A data file
// changed under its index (a flipped byte, a cleared slot, records moved)
// makes every read and change that reaches such a slot fail as damaged
// (105) and change nothing; an intact pair reads as before. With the
// records' checksums beside the pair (NAME.sum) every such change is
// refused, whichever index reaches it; without them (a pair an older
// layer wrote) the key bytes and the in-use flag still are.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "isam/isam_io.h"
#include "isam/testing/io_doubles.h"
#include "isam/test_util.h"

using namespace isam_test;

namespace {

// Five records, in the same order in both indexes; the first, third and
// fifth are damaged, the second and fourth stay intact, so that every path
// reaches a damaged record from an intact one or from an end.
const uint32_t kTones[5] = {10, 20, 30, 40, 50};
const char* const kInstruments[5] = {"Aaa", "Bbb", "Ccc", "Ddd", "Eee"};
const int kDamaged[3] = {0, 2, 4};

Rec Record(int i) { return Rec(kTones[i], kInstruments[i], "stored"); }

constexpr size_t kSlot = kRecLen + 1;

struct Damage {
  const char* what;
  bool primary, instrument;  // the indexes whose reads must refuse
  std::function<void(std::vector<uint8_t>& dat)> apply;
};

const Damage kDamages[] = {
    {"a tone byte flipped", true, false,
     [](std::vector<uint8_t>& d) {
       for (int i : kDamaged) d[size_t(i) * kSlot + 3] ^= 0x40;
     }},
    {"an instrument byte flipped", false, true,
     [](std::vector<uint8_t>& d) {
       for (int i : kDamaged) d[size_t(i) * kSlot + 79] ^= 0x20;
     }},
    {"the in-use flag cleared", true, true,
     [](std::vector<uint8_t>& d) {
       for (int i : kDamaged) d[size_t(i) * kSlot + kRecLen] = 0;
     }},
    {"the slot zeroed", true, true,
     [](std::vector<uint8_t>& d) {
       for (int i : kDamaged) std::fill_n(d.begin() + long(size_t(i) * kSlot), kSlot, uint8_t(0));
     }},
    {"slots swapped round", true, true,
     [](std::vector<uint8_t>& d) {
       std::vector<uint8_t> first(d.begin(), d.begin() + long(kSlot));
       std::copy_n(d.begin() + long(2 * kSlot), kSlot, d.begin());
       std::copy_n(d.begin() + long(4 * kSlot), kSlot, d.begin() + long(2 * kSlot));
       std::copy(first.begin(), first.end(), d.begin() + long(4 * kSlot));
     }},
};

// One way of reaching a record: the calls that position (and may read an
// intact record), then the call under test, which reaches record `target`.
struct Path {
  const char* what;
  int target;
  bool quick;  // a step from an intact record: the quick step where it applies
  std::function<int(int fd, keydesc* k, Rec& buf)> reach;
};

int ReadBy(int fd, int i, int mode) {
  Rec r = Record(i);
  return isread(fd, r.b, mode);
}

const Path kPaths[] = {
    {"ISFIRST", 0, false, [](int fd, keydesc*, Rec& b) { return isread(fd, b.b, ISFIRST); }},
    {"ISLAST", 4, false, [](int fd, keydesc*, Rec& b) { return isread(fd, b.b, ISLAST); }},
    {"ISEQUAL", 2, false, [](int fd, keydesc*, Rec& b) { b = Record(2); return isread(fd, b.b, ISEQUAL); }},
    {"ISGTEQ", 2, false, [](int fd, keydesc*, Rec& b) { b = Record(2); return isread(fd, b.b, ISGTEQ); }},
    {"ISGREAT", 2, false, [](int fd, keydesc*, Rec& b) { b = Record(1); return isread(fd, b.b, ISGREAT); }},
    {"ISNEXT after isstart", 0, false,
     [](int fd, keydesc* k, Rec& b) {
       if (isstart(fd, k, 0, b.b, ISFIRST) != 0) return -2;
       return isread(fd, b.b, ISNEXT);
     }},
    {"ISPREV after isstart", 4, false,
     [](int fd, keydesc* k, Rec& b) {
       if (isstart(fd, k, 0, b.b, ISLAST) != 0) return -2;
       return isread(fd, b.b, ISPREV);
     }},
    // A step from an intact record (the quick step on an exclusive pair).
    {"ISNEXT after a read", 2, true,
     [](int fd, keydesc*, Rec& b) {
       if (ReadBy(fd, 1, ISEQUAL) != 0) return -2;
       return isread(fd, b.b, ISNEXT);
     }},
    {"ISPREV after a read", 2, true,
     [](int fd, keydesc*, Rec& b) {
       if (ReadBy(fd, 3, ISEQUAL) != 0) return -2;
       return isread(fd, b.b, ISPREV);
     }},
    {"ISCURR after isstart", 2, false,
     [](int fd, keydesc* k, Rec& b) {
       Rec key = Record(2);
       if (isstart(fd, k, 0, key.b, ISEQUAL) != 0) return -2;
       return isread(fd, b.b, ISCURR);
     }},
};

struct Opening {
  const char* what;
  int mode;
  bool durable;
};
const Opening kOpenings[] = {
    {"shared, without a log (reads without their call lock)", ISINOUT + ISAUTOLOCK, false},
    {"shared, durable", ISINOUT + ISAUTOLOCK, true},
    {"exclusive, durable (the quick step)", ISINOUT + ISEXCLLOCK, true},
};

class RecordCheck : public TempDir {
 protected:
  void TearDown() override {
    unsetenv("ISAMSYNC");
    TempDir::TearDown();
  }

  void Build() {
    int fd = CreatePatchFile();
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 5; ++i) {
      Rec r = Record(i);
      ASSERT_EQ(iswrite(fd, r.b), 0) << iserrno;
    }
    ASSERT_EQ(isclose(fd), 0);
    good_idx_ = ReadAll(idx());
    good_dat_ = ReadAll(dat());
    good_sum_ = ReadAll(base_ + ".sum");
    ASSERT_GE(good_dat_.size(), 5 * kSlot);
    ASSERT_GE(good_sum_.size(), 1024u);
  }
  // The checksum file as it was built, or none (sums_ false).
  void PutSums() {
    if (sums_) WriteAll(base_ + ".sum", good_sum_);
    else ::unlink((base_ + ".sum").c_str());
  }
  bool sums_ = false;
  std::vector<uint8_t> good_sum_;

  // Opens the pair, warms this process's cache with a read of an intact
  // record (so that a shared pair's next read runs without its call lock)
  // and chooses the index.
  int OpenOn(const Opening& o, keydesc* k) {
    PutSums();
    if (o.durable) unsetenv("ISAMSYNC");
    else setenv("ISAMSYNC", "off", 1);
    int fd = Open(o.mode);
    EXPECT_GE(fd, 0) << iserrno;
    if (fd < 0) return fd;
    EXPECT_EQ(isstart(fd, k, 0, nullptr, ISFIRST), 0) << iserrno;
    EXPECT_EQ(ReadBy(fd, 1, ISEQUAL), 0) << iserrno;
    return fd;
  }

  std::vector<uint8_t> good_idx_, good_dat_;
};

TEST_F(RecordCheck, DamagedRecordsAreRefusedOnEveryPathAndTheIntactPairReads) {
  Build();
  keydesc keys[2] = {PrimaryKey(), InstrumentKey()};
  for (bool sums : {false, true})
  for (const Opening& o : kOpenings) {
    sums_ = sums;
    SCOPED_TRACE(sums ? "with the checksums" : "without the checksums");
    SCOPED_TRACE(o.what);
    // The intact pair: every path gives its record, and a delete works.
    for (keydesc& k : keys) {
      SCOPED_TRACE(k.nparts && k.part[0].start == 0 ? "tone index" : "instrument index");
      for (const Path& p : kPaths) {
        SCOPED_TRACE(p.what);
        WriteAll(idx(), good_idx_);
        WriteAll(dat(), good_dat_);
        int fd = OpenOn(o, &k);
        ASSERT_GE(fd, 0);
        Rec b;
        uint64_t quick = isam_detail::QuickStepsTakenForTest();
        EXPECT_EQ(p.reach(fd, &k, b), 0) << iserrno;
        EXPECT_TRUE(b == Record(p.target));
        if (o.mode == ISINOUT + ISEXCLLOCK && p.quick) {
          EXPECT_GT(isam_detail::QuickStepsTakenForTest(), quick);
        }
        ASSERT_EQ(isclose(fd), 0);
      }
    }
    for (const Damage& dmg : kDamages) {
      SCOPED_TRACE(dmg.what);
      std::vector<uint8_t> bad = good_dat_;
      dmg.apply(bad);
      for (int ki = 0; ki < 2; ++ki) {
        keydesc& k = keys[ki];
        bool refuses = sums || (ki == 0 ? dmg.primary : dmg.instrument);
        SCOPED_TRACE(ki == 0 ? "tone index" : "instrument index");
        for (const Path& p : kPaths) {
          SCOPED_TRACE(p.what);
          WriteAll(idx(), good_idx_);
          WriteAll(dat(), bad);
          int fd = OpenOn(o, &k);
          ASSERT_GE(fd, 0);
          Rec b(999, "untouched", "untouched");
          int rc = p.reach(fd, &k, b);
          if (!refuses) {
            // The index read has its own key bytes intact: the record is
            // what the file holds.
            EXPECT_EQ(rc, 0) << iserrno;
            ASSERT_EQ(isclose(fd), 0);
            continue;
          }
          Rec before = b;
          ASSERT_NE(rc, -2) << "positioning failed: " << iserrno;
          EXPECT_EQ(rc, -1);
          EXPECT_EQ(iserrno, kIsamCorrupted);
          // Nothing was copied out, and the failed read left no record to
          // rewrite.
          EXPECT_TRUE(b == before);
          Rec nr(kTones[p.target], "Changed", "rewritten");
          EXPECT_EQ(isrewcurr(fd, nr.b), -1);
          ASSERT_EQ(isclose(fd), 0);
          EXPECT_EQ(ReadAll(idx()), good_idx_);
          EXPECT_EQ(ReadAll(dat()), bad);
        }
      }
      if (dmg.primary || sums) {
        // A delete finds its record through the tone index.
        {
          WriteAll(idx(), good_idx_);
          WriteAll(dat(), bad);
          keydesc pk = PrimaryKey();
          int fd = OpenOn(o, &pk);
          ASSERT_GE(fd, 0);
          Rec r = Record(2);
          EXPECT_EQ(isdelete(fd, r.b), -1);
          EXPECT_EQ(iserrno, kIsamCorrupted);
          Rec intact = Record(1);
          EXPECT_EQ(isread(fd, intact.b, ISEQUAL), 0) << "the intact records still read";
          ASSERT_EQ(isclose(fd), 0);
          EXPECT_EQ(ReadAll(idx()), good_idx_);
          EXPECT_EQ(ReadAll(dat()), bad);
        }
      }
    }
  }
}

// A rewrite reads its record again by the number its read found. When the
// pair has not changed since that read, a slot that no longer holds the
// record is damage (105), not a record gone to another call (112). Here the
// data file is changed on disk behind the read, and a failed write makes
// the process forget what it had cached, so that the rewrite reads it.
TEST_F(RecordCheck, ARewriteOfARecordDamagedSinceItsReadIsRefused) {
  Build();
  setenv("ISAMSYNC", "off", 1);
  for (bool changedSince : {false, true}) {
    SCOPED_TRACE(changedSince ? "the pair changed since the read" : "nothing changed since the read");
    WriteAll(idx(), good_idx_);
    WriteAll(dat(), good_dat_);
    isam_detail::FaultyIo io(isam_detail::PosixIo());
    isam_detail::SetIo(&io);
    int fd = Open();
    ASSERT_GE(fd, 0) << iserrno;
    Rec c = Record(2);
    ASSERT_EQ(isread(fd, c.b, ISEQUAL), 0) << iserrno;
    if (changedSince) {
      int other = Open();
      ASSERT_GE(other, 0) << iserrno;
      Rec extra(77, "Fff");
      ASSERT_EQ(iswrite(other, extra.b), 0) << iserrno;
      ASSERT_EQ(isclose(other), 0);
    }
    // Another program changes the slot's tone byte.
    std::vector<uint8_t> bad = ReadAll(dat());
    bad[2 * kSlot + 3] ^= 0x40;
    WriteAll(dat(), bad);
    std::vector<uint8_t> idxBefore = ReadAll(idx());
    io.FailAt(1, EIO, false, {isam_detail::IoKind::PWrite});
    Rec w(88, "Ggg");
    EXPECT_EQ(iswrite(fd, w.b), -1);
    io.FailAt(0, 0, false);
    Rec nr(kTones[2], "Changed", "rewritten");
    EXPECT_EQ(isrewcurr(fd, nr.b), -1);
    EXPECT_EQ(iserrno, changedSince ? kIsamNoCurrent : kIsamCorrupted);
    ASSERT_EQ(isclose(fd), 0);
    isam_detail::SetIo(nullptr);
    EXPECT_EQ(ReadAll(idx()), idxBefore);
    EXPECT_EQ(ReadAll(dat()), bad);
  }
}

// Keys that are not the record's bytes compared as one run: a descending
// number, a compressed index whose entries leave out trailing blanks and
// repeated keys, duplicates whose number is beside the key. Every record
// reads through every index, both ways, on both kinds of opening.
TEST_F(RecordCheck, LegitimateKeysOfEveryKindRead) {
  keydesc pk = PrimaryKey();
  keydesc desc{};
  desc.flags = ISDUPS;
  desc.nparts = 2;
  desc.part[0] = {18, 2, INTTYPE + ISDESC};
  desc.part[1] = {20, 6, CHARTYPE};
  keydesc comp{};
  comp.flags = ISDUPS + COMPRESS;
  comp.nparts = 1;
  comp.part[0] = {79, 11, CHARTYPE};
  setenv("ISAMSYNC", "off", 1);
  int fd = isbuild(base_.c_str(), kRecLen, &pk, ISINOUT + ISEXCLLOCK);
  ASSERT_GE(fd, 0) << iserrno;
  ASSERT_EQ(isaddindex(fd, &desc), 0) << iserrno;
  ASSERT_EQ(isaddindex(fd, &comp), 0) << iserrno;
  std::vector<Rec> recs;
  for (uint32_t t = 0; t < 120; ++t) {
    Rec r(t, "");
    r.b[18] = char((t % 7) * 40);  // negative numbers too
    r.b[19] = char(t);
    std::snprintf(r.b + 20, 7, "n%u", t % 3);
    std::memset(r.b + 79, ' ', 11);
    std::memcpy(r.b + 79, t % 2 ? "Pad" : "Strings", t % 2 ? 3 : 7);  // trailing blanks
    recs.push_back(r);
    ASSERT_EQ(iswrite(fd, r.b), 0) << iserrno;
  }
  ASSERT_EQ(isclose(fd), 0);
  for (int mode : {ISINOUT + ISAUTOLOCK, ISINOUT + ISEXCLLOCK}) {
    SCOPED_TRACE(mode);
    fd = Open(mode);
    ASSERT_GE(fd, 0) << iserrno;
    for (keydesc* k : {&pk, &desc, &comp}) {
      ASSERT_EQ(isstart(fd, k, 0, nullptr, ISFIRST), 0) << iserrno;
      for (int step : {ISNEXT, ISPREV}) {
        Rec r;
        size_t n = 0;
        while (isread(fd, r.b, step) == 0) ++n;
        EXPECT_EQ(iserrno, kIsamEndOfFile);
        EXPECT_EQ(n, recs.size());
      }
      for (const Rec& want : recs) {
        Rec r = want;
        ASSERT_EQ(isread(fd, r.b, ISGTEQ), 0) << iserrno;
        ASSERT_EQ(isread(fd, r.b, ISCURR), 0) << iserrno;
      }
    }
    ASSERT_EQ(isclose(fd), 0);
  }
}

}  // namespace
