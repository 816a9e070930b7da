// An entry added to a leaf with room, or taken from a leaf that keeps
// others, is edited in the node's bytes instead of being decoded and
// encoded again. The files must not tell the two apart: the same seeded
// calls run on two pairs, one with the edits in place and one with every
// edit decoded, and the files are compared byte for byte as they go.
#include <cctype>
#include <random>

#include "isam/isam_internal.h"
#include "isam/isam_io.h"
#include "isam/test_util.h"

using namespace isam_test;

namespace {

struct EditCase {
  const char* name;
  int lock;           // ISAUTOLOCK writes each call through; ISEXCLLOCK keeps blocks back to the close
  bool staleTails;    // the nodes carry bytes the reader ignores (as another writer may leave them)
  bool compressedKey; // a third index with compression, which always takes the decoding path
};

const EditCase kCases[] = {
    {"auto", ISAUTOLOCK, false, false},
    {"exclusive", ISEXCLLOCK, false, false},
    {"stale node tails", ISAUTOLOCK, true, false},
    {"with a compressed index", ISAUTOLOCK, false, true},
};

class LeafEdits : public TempDir, public ::testing::WithParamInterface<EditCase> {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    setenv("ISAMSYNC", "off", 1);
    for (int i = 0; i < 2; ++i) {
      names_[i] = dir_ + (i ? "/Decoded" : "/InPlace");
      keydesc pk = PrimaryKey();
      int fd = isbuild(names_[i].c_str(), kRecLen, &pk, ISINOUT + ISEXCLLOCK);
      ASSERT_GE(fd, 0) << iserrno;
      keydesc ik = InstrumentKey();
      ASSERT_EQ(isaddindex(fd, &ik), 0) << iserrno;
      if (GetParam().compressedKey) {
        keydesc dk{};
        dk.flags = ISDUPS | COMPRESS;
        dk.nparts = 1;
        dk.part[0] = {18, 20, CHARTYPE};
        ASSERT_EQ(isaddindex(fd, &dk), 0) << iserrno;
      }
      ASSERT_EQ(isclose(fd), 0);
    }
  }
  void TearDown() override {
    isam_detail::leafEditsInPlace = true;
    unsetenv("ISAMSYNC");
    TempDir::TearDown();
  }

  void OpenBoth() {
    for (int i = 0; i < 2; ++i) {
      fd_[i] = isopen(names_[i].c_str(), ISINOUT + GetParam().lock);
      ASSERT_GE(fd_[i], 0) << iserrno;
    }
  }
  void CloseBoth() {
    for (int i = 0; i < 2; ++i) ASSERT_EQ(isclose(fd_[i]), 0);
  }

  // One call on both pairs, the first with the edits in place: the same
  // answer from both.
  template <typename F>
  void Both(F call, int* out = nullptr) {
    int rc[2], err[2];
    for (int i = 0; i < 2; ++i) {
      isam_detail::leafEditsInPlace = i == 0;
      iserrno = 0;
      rc[i] = call(fd_[i]);
      err[i] = iserrno;
    }
    isam_detail::leafEditsInPlace = true;
    ASSERT_EQ(rc[0], rc[1]);
    if (rc[0] < 0) {
      ASSERT_EQ(err[0], err[1]);
    }
    if (out) *out = rc[0];
  }

  void ExpectSameFiles(const char* when) {
    for (const char* ext : {".idx", ".dat"}) {
      auto a = ReadAll(names_[0] + ext), b = ReadAll(names_[1] + ext);
      ASSERT_EQ(a.size(), b.size()) << ext << " " << when;
      for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(a[i], b[i]) << ext << " byte " << i << " (node " << i / 512 + 1 << ") " << when;
    }
  }

  // Bytes the reader ignores, put into every B-tree node of both index
  // files alike: the ignored top bits of the used count and the level, and
  // stale bytes between the entries and the node's end.
  void SpoilTails() {
    for (const std::string& n : names_) {
      auto v = ReadAll(n + ".idx");
      for (size_t at = 512; at + 512 <= v.size(); at += 512) {
        uint8_t* b = v.data() + at;
        if (b[509] != 0) continue;  // key descriptions and free lists
        int used = ((b[0] << 8) | b[1]) & 0x7FFF;
        if (used < 2 || used > 509) continue;
        for (int i = used; i < 509; ++i) b[i] = uint8_t(0xA5 ^ i);
        b[0] |= 0x80;
        b[510] |= 0x80;
      }
      WriteAll(n + ".idx", v);
    }
  }

  std::string names_[2];
  int fd_[2] = {-1, -1};
};

TEST_P(LeafEdits, WriteTheBytesOfTheDecodingPath) {
  const EditCase& c = GetParam();
  std::mt19937_64 rng(20261225);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  static const char* names[] = {"Piano", "Organ", "Strings", "Bass", "Brass", "Lead", "Pad", "Synth"};
  std::vector<Rec> in;  // records the pairs hold (a few may be refused as duplicates)
  auto randomRec = [&] {
    Rec r(pick(3000), names[pick(8)]);
    std::snprintf(r.b + 18, 61, "d%u", unsigned(pick(40)));  // long runs of equal descriptions
    return r;
  };

  OpenBoth();
  // Grow, shrink almost to nothing (emptying leaves and whole levels), grow
  // again: splits, removed nodes and reused ones come between the edits
  // that stay within a leaf.
  const struct {
    int calls;
    uint32_t insertPercent;
  } phases[] = {{2500, 75}, {2500, 15}, {1500, 80}, {1000, 40}};
  int call = 0;
  for (const auto& ph : phases) {
    for (int i = 0; i < ph.calls; ++i, ++call) {
      uint32_t what = pick(100);
      if (what < ph.insertPercent || in.empty()) {
        Rec r = randomRec();
        int rc = 0;
        ASSERT_NO_FATAL_FAILURE(Both([&](int fd) { return iswrite(fd, Rec(r).b); }, &rc));
        if (rc == 0) in.push_back(r);
      } else if (what < ph.insertPercent + (100 - ph.insertPercent) * 3 / 4) {
        size_t at = pick(uint32_t(in.size()));
        ASSERT_NO_FATAL_FAILURE(Both([&](int fd) { return isdelete(fd, Rec(in[at]).b); }));
        in[at] = in.back();
        in.pop_back();
      } else {
        // A rewrite moves the record's instrument entry (and description).
        size_t at = pick(uint32_t(in.size()));
        Rec r = in[at];
        std::snprintf(r.b + 79, 11, "%s", names[pick(8)]);
        std::snprintf(r.b + 18, 61, "d%u", unsigned(pick(40)));
        int rc = 0;
        ASSERT_NO_FATAL_FAILURE(Both(
            [&](int fd) {
              Rec old = in[at];
              if (isread(fd, old.b, ISEQUAL) < 0) return -1;
              return isrewcurr(fd, Rec(r).b);
            },
            &rc));
        if (rc == 0) in[at] = r;
      }
      if (c.lock == ISAUTOLOCK && call % 250 == 0) {
        ASSERT_NO_FATAL_FAILURE(ExpectSameFiles("mid-run"));
      }
      if (c.staleTails && call == 1200) {
        CloseBoth();
        SpoilTails();
        ASSERT_NO_FATAL_FAILURE(ExpectSameFiles("spoilt"));
        OpenBoth();
      }
    }
    if (c.lock == ISAUTOLOCK) {
      ASSERT_NO_FATAL_FAILURE(ExpectSameFiles("after a phase"));
    }
  }
  CloseBoth();
  ASSERT_NO_FATAL_FAILURE(ExpectSameFiles("closed"));
}

INSTANTIATE_TEST_SUITE_P(Cases, LeafEdits, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EditCase>& i) {
                           std::string s;
                           for (const char* p = i.param.name; *p; ++p) s += std::isalnum(uint8_t(*p)) ? *p : '_';
                           return s;
                         });

}  // namespace
