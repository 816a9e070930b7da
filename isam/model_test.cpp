// Thousands of random calls on the patch file, each checked against a model
// kept in memory, with the smallest pool so that buffers are reused all the
// time. The seed is printed; ISAM_SEED repeats a run.
#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <random>

#include "isam/isam_internal.h"
#include "isam/test_util.h"

using namespace isam_test;

namespace {

// std::string compares char as unsigned, so the model sorts keys byte by byte, including the
// random byte RandomRec puts at offset 5.
std::string PrimaryOf(const Rec& r) { return std::string(r.b, 18); }
std::string InstrOf(const Rec& r) { return std::string(r.b + 79, 11); }

class Model {
 public:
  std::map<std::string, Rec> recs;              // by primary key
  // Kept in step with recs: Order looks up every primary key here with at(), which throws if one
  // is missing.
  std::map<std::string, uint64_t> seq;          // primary key -> when its instrument entry went in
  uint64_t clock = 0;

  // Entries of an index in key order: primary keys of the records.
  struct Item {
    std::string key;
    uint64_t seq;
    std::string primary;
  };
  // Built anew from recs on each call. Primary keys are unique, so index 0 uses seq 0 throughout;
  // in index 1, records with the same instrument come in the order their entries went in. Two
  // entries for one instrument with seq 3 and 7 stand in that order, whatever their primary keys.
  std::vector<Item> Order(int index) const {
    std::vector<Item> v;
    for (auto& [pk, r] : recs) v.push_back({index == 0 ? pk : InstrOf(r), index == 0 ? 0 : seq.at(pk), pk});
    std::sort(v.begin(), v.end(), [](const Item& a, const Item& b) {
      if (a.key != b.key) return a.key < b.key;
      return a.seq < b.seq;
    });
    return v;
  }
};

// The position of a descriptor as the model sees it.
struct Cursor {
  int index = 0;
  enum { None, Before, After, On } state = None;
  // The position is a key and sequence number, not a pointer to a record, so it still marks a
  // place in the order after its entry is deleted.
  std::string key;
  uint64_t seq = 0;
  // True when the last positioning or moving call fetched the record. It decides whether ISNEXT
  // steps past the entry and whether isrewcurr is allowed.
  bool readflag = false;
};

class ModelRun : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    isam_detail::PoolResetForTest();
    setenv("ISAMBUFS", "4", 1);
  }
  // The pool is reset after the variable is gone, so that later tests do not inherit four buffers.
  void TearDown() override {
    TempDir::TearDown();
    unsetenv("ISAMBUFS");
    isam_detail::PoolResetForTest();
  }

  std::mt19937_64 rng;
  Model m;
  Cursor cur;
  int fd = -1;

  // n must not be 0; callers that draw from the records check for an empty model first.
  uint32_t Pick(uint32_t n) { return uint32_t(rng() % n); }

  Rec RandomRec() {
    static const char* names[] = {"Piano", "Organ", "Strings", "Bass", "Brass", "Lead", "Pad", "Synth"};
    // Only eight instruments, so index 1 gets long runs of duplicates.
    Rec r(Pick(2500), names[Pick(8)]);
    r.b[5] = char(Pick(256));  // unsigned order matters
    // At most 61 bytes from offset 18, terminator included, end at 78, just before the instrument
    // field at 79.
    std::snprintf(r.b + 18, 61, "d%u", unsigned(Pick(100000)));
    return r;
  }

  Rec ExistingOrRandom() {
    // Three times in four an existing record, so that deletes and searches often hit; the rest
    // mostly try keys that are absent.
    if (!m.recs.empty() && Pick(4)) {
      auto it = m.recs.begin();
      std::advance(it, long(Pick(uint32_t(m.recs.size()))));
      return it->second;
    }
    return RandomRec();
  }

  // Where the cursor lies in the model's order: index of the first item not
  // before it.
  size_t LowerBound(const std::vector<Model::Item>& v) const {
    // If the current entry was deleted, this stops at its successor: with A and C left and the
    // cursor on the deleted B, the result is 1, the index of C.
    size_t i = 0;
    while (i < v.size() && (v[i].key < cur.key || (v[i].key == cur.key && v[i].seq < cur.seq))) ++i;
    return i;
  }

  bool CurrentPresent() const {
    auto v = m.Order(cur.index);
    size_t i = LowerBound(v);
    return i < v.size() && v[i].key == cur.key && v[i].seq == cur.seq;
  }

  void SetOn(const Model::Item& it) {
    cur.state = Cursor::On;
    cur.key = it.key;
    cur.seq = it.seq;
  }

  // Expected result of a moving read; updates the cursor.
  std::optional<std::string> ExpectMove(int mode) {
    auto v = m.Order(cur.index);
    if (mode == ISNEXT) {
      size_t i;
      if (cur.state == Cursor::Before) i = 0;
      else if (cur.state == Cursor::After) i = v.size();
      else {
        // Only an entry that is still there and was already read is stepped over. After isstart
        // the first ISNEXT returns the entry positioned on, and after a delete the lower bound is
        // already the next one.
        i = LowerBound(v);
        bool present = i < v.size() && v[i].key == cur.key && v[i].seq == cur.seq;
        if (present && cur.readflag) ++i;
      }
      if (i >= v.size()) {
        cur.state = Cursor::After;
        return std::nullopt;
      }
      SetOn(v[i]);
      return v[i].primary;
    }
    // ISPREV
    size_t i;
    // readflag plays no part going backwards: the result is the entry before the position, read or
    // not. From After that is the last entry, so ISPREV works again after the end was reached.
    if (cur.state == Cursor::Before) i = 0;
    else if (cur.state == Cursor::After) i = v.size();
    else i = LowerBound(v);
    if (i == 0) {
      cur.state = Cursor::Before;
      return std::nullopt;
    }
    SetOn(v[i - 1]);
    return v[i - 1].primary;
  }

  keydesc KeyOf(int index) { return index == 0 ? PrimaryKey() : InstrumentKey(); }

  // Runs after ExpectMove, which has already moved the cursor; this only settles readflag. A
  // failed assertion leaves just this function, not Step.
  void CheckRead(int rc, const std::optional<std::string>& want, const Rec& got, const char* what) {
    if (want) {
      ASSERT_EQ(rc, 0) << what << " iserrno " << iserrno;
      ASSERT_TRUE(m.recs.at(*want) == got) << what;
      cur.readflag = true;
    } else {
      ASSERT_EQ(rc, -1) << what;
      cur.readflag = false;
    }
  }

  void Step(int step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Out of 100 calls: 38 writes, 12 deletes, 12 rewrites, 10 positionings, 24 moves, 2 reopens
    // and 2 full checks. Writes outnumber deletes, so the file grows.
    uint32_t op = Pick(100);
    if (op < 38) {  // write
      Rec r = RandomRec();
      // A deleted current entry whose key, duplicate number and record number
      // all come back is taken for the current one again: keep out of that.
      if (cur.index == 1 && cur.state == Cursor::On && !CurrentPresent() && InstrOf(r) == cur.key) return;
      bool exists = m.recs.count(PrimaryOf(r));
      int rc = iswrite(fd, r.b);
      if (exists) {
        ASSERT_EQ(rc, -1);
        ASSERT_EQ(iserrno, kIsamDuplicate);
      } else {
        ASSERT_EQ(rc, 0) << iserrno;
        m.recs[PrimaryOf(r)] = r;
        m.seq[PrimaryOf(r)] = ++m.clock;
      }
    } else if (op < 50) {  // delete
      Rec r = ExistingOrRandom();
      bool exists = m.recs.count(PrimaryOf(r));
      int rc = isdelete(fd, r.b);
      if (exists) {
        ASSERT_EQ(rc, 0) << iserrno;
        // The cursor is left alone even if this was its record; later moves go on from the place
        // it held.
        m.recs.erase(PrimaryOf(r));
        m.seq.erase(PrimaryOf(r));
      } else {
        ASSERT_EQ(rc, -1);
        ASSERT_EQ(iserrno, kIsamNoRecord);
      }
    } else if (op < 62) {  // rewrite the current record (after reading it)
      if (cur.state == Cursor::On && cur.readflag && !CurrentPresent()) return;
      if (cur.state != Cursor::On || !cur.readflag) {
        Rec r;
        ASSERT_EQ(isrewcurr(fd, r.b), -1);
        ASSERT_EQ(iserrno, kIsamNoCurrent);
        return;
      }
      auto v = m.Order(cur.index);
      size_t i = LowerBound(v);
      ASSERT_LT(i, v.size());
      std::string oldPk = v[i].primary;
      Rec nr = RandomRec();
      if (Pick(2)) std::memcpy(nr.b, m.recs.at(oldPk).b, 18);  // same primary key
      if (Pick(3) == 0) std::memcpy(nr.b + 79, m.recs.at(oldPk).b + 79, 11);
      // Keeping its own primary key is no clash. After a real one, neither the model nor the
      // cursor changes.
      bool clash = PrimaryOf(nr) != oldPk && m.recs.count(PrimaryOf(nr));
      int rc = isrewcurr(fd, nr.b);
      if (clash) {
        ASSERT_EQ(rc, -1);
        ASSERT_EQ(iserrno, kIsamDuplicate);
        return;
      }
      ASSERT_EQ(rc, 0) << iserrno;
      // Compared before the old record is erased. An unchanged instrument keeps its sequence
      // number even under a new primary key; a changed one goes behind the existing duplicates of
      // its new instrument.
      bool instrChanged = InstrOf(nr) != InstrOf(m.recs.at(oldPk));
      uint64_t s = instrChanged ? ++m.clock : m.seq.at(oldPk);
      m.recs.erase(oldPk);
      m.seq.erase(oldPk);
      m.recs[PrimaryOf(nr)] = nr;
      m.seq[PrimaryOf(nr)] = s;
      // The cursor follows the record to its new key, so the next move starts from there.
      cur.key = cur.index == 0 ? PrimaryOf(nr) : InstrOf(nr);
      cur.seq = cur.index == 0 ? 0 : s;
    } else if (op < 72) {  // position
      int modes[] = {ISFIRST, ISLAST, ISEQUAL, ISGREAT, ISGTEQ};
      int mode = modes[Pick(5)];
      Rec key = ExistingOrRandom();
      // isread searches the current index; isstart chooses one.
      bool viaRead = Pick(2) && mode != ISLAST && mode != ISFIRST;
      if (!viaRead) cur.index = int(Pick(2));
      keydesc k = KeyOf(cur.index);
      auto v = m.Order(cur.index);
      // Taken before the call, because a successful isread overwrites key.b with the record found.
      std::string sk = cur.index == 0 ? PrimaryOf(key) : InstrOf(key);
      // With keys 3, 5, 5, 8, a search for 5 gives index 3 under ISGREAT and index 1, the older
      // duplicate, under ISEQUAL and ISGTEQ. A search for 6 finds 8 under ISGTEQ and nothing under
      // ISEQUAL.
      size_t i = 0;
      if (mode == ISGREAT) while (i < v.size() && v[i].key <= sk) ++i;
      else while (i < v.size() && v[i].key < sk) ++i;
      bool found = i < v.size() && (mode != ISEQUAL || v[i].key == sk);
      int rc = viaRead ? isread(fd, key.b, mode) : isstart(fd, &k, 0, key.b, mode);
      cur.readflag = false;
      if (mode == ISFIRST) {
        ASSERT_EQ(rc, 0);
        cur.state = Cursor::Before;
      } else if (mode == ISLAST) {
        ASSERT_EQ(rc, 0);
        cur.state = Cursor::After;
      } else if (!found) {
        ASSERT_EQ(rc, -1) << "index " << cur.index << " mode " << mode << " via read " << viaRead << " model size "
                          << v.size() << " got " << (viaRead ? key.tone() : 0);
        ASSERT_EQ(iserrno, kIsamNoRecord);
        // A failed search loses the position: moves then fail with kIsamNoCurrent until a later
        // positioning succeeds or the file is reopened.
        cur.state = Cursor::None;
      } else {
        ASSERT_EQ(rc, 0) << iserrno;
        SetOn(v[i]);
        if (viaRead) {
          ASSERT_TRUE(m.recs.at(v[i].primary) == key);
          cur.readflag = true;
        }
      }
    } else if (op < 96) {  // move
      int mode = Pick(3) ? ISNEXT : ISPREV;
      Rec got;
      int rc = isread(fd, got.b, mode);
      // Handled before ExpectMove, which has no case for None and would use a stale key.
      if (cur.state == Cursor::None) {
        ASSERT_EQ(rc, -1);
        ASSERT_EQ(iserrno, kIsamNoCurrent);
        return;
      }
      auto want = ExpectMove(mode);
      CheckRead(rc, want, got, mode == ISNEXT ? "ISNEXT" : "ISPREV");
      if (!want) {
        ASSERT_EQ(iserrno, kIsamEndOfFile);
      }
    } else if (op < 98) {  // reopen
      ASSERT_EQ(isclose(fd), 0);
      fd = Open(Pick(2) ? ISINOUT + ISAUTOLOCK : ISINOUT + ISEXCLLOCK);
      ASSERT_EQ(fd, 0) << iserrno;
      // A new descriptor starts before the first entry of the primary index.
      cur = Cursor{};
      cur.state = Cursor::Before;
    } else {
      CheckAll();
    }
  }

  // Both indexes read in full against the model; leaves the cursor alone
  // by using a second descriptor.
  void CheckAll() {
    // This open has to succeed even while fd holds the file with ISEXCLLOCK.
    int fd2 = Open(ISINPUT + ISAUTOLOCK);
    ASSERT_GE(fd2, 0) << iserrno;
    for (int index = 0; index < 2; ++index) {
      keydesc k = KeyOf(index);
      Rec got;
      ASSERT_EQ(isstart(fd2, &k, 0, got.b, ISFIRST), 0);
      for (const auto& it : m.Order(index)) {
        ASSERT_EQ(isread(fd2, got.b, ISNEXT), 0) << iserrno;
        ASSERT_TRUE(m.recs.at(it.primary) == got);
      }
      // One read beyond the model's last item shows that the index holds no extra entries.
      ASSERT_EQ(isread(fd2, got.b, ISNEXT), -1);
      ASSERT_EQ(iserrno, kIsamEndOfFile);
    }
    dictinfo di{};
    ASSERT_EQ(isindexinfo(fd2, &di, 0), 0);
    ASSERT_EQ(size_t(di.nrecords), m.recs.size());
    ASSERT_EQ(isclose(fd2), 0);
  }
};

TEST_F(ModelRun, RandomCallsMatchTheModel) {
  uint64_t seed = 106;  // the same calls every run; ISAM_SEED tries others
  if (const char* s = std::getenv("ISAM_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::cout << "model seed " << seed << " (ISAM_SEED=" << seed << " repeats it)\n";
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  rng.seed(seed);
  fd = CreatePatchFile();
  ASSERT_EQ(fd, 0);
  ASSERT_EQ(isam_detail::PoolSize(), 4);
  for (int step = 0; step < 6000; ++step) {
    Step(step);
    // ASSERT macros only return from the function they are in; without this check the loop would
    // go on with a model that no longer matches the file.
    if (HasFatalFailure()) return;
    if (step % 200 == 199) {
      CheckAll();
      if (HasFatalFailure()) return;
    }
  }
  CheckAll();
  EXPECT_GT(m.recs.size(), 600u);  // trees three levels deep
}

}  // namespace
