// Removing and rewriting records among many duplicates of their instrument:
// the entry taken out is always the record's own, whether the duplicate
// numbers the layer has learnt are right, wrong, or out of date because
// another process changed the pair.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>

#include "isam/isam_io.h"
#include "isam/test_util.h"

using namespace isam_test;

namespace {

class Duplicates : public TempDir {
 protected:
  // Instrument -> tones in the order the instrument index must give them.
  using Model = std::map<std::string, std::vector<uint32_t>>;

  // The instrument index read from first to last, as the same shape.
  Model Scan(int fd) {
    keydesc ik = InstrumentKey();
    Rec r;
    EXPECT_EQ(isstart(fd, &ik, 0, r.b, ISFIRST), 0) << iserrno;
    Model got;
    while (isread(fd, r.b, ISNEXT) == 0) got[r.instrument()].push_back(r.tone());
    EXPECT_EQ(iserrno, kIsamEndOfFile);
    keydesc pk = PrimaryKey();
    EXPECT_EQ(isstart(fd, &pk, 0, r.b, ISFIRST), 0) << iserrno;
    return got;
  }

  static void Drop(Model& m, const std::string& instrument, uint32_t tone) {
    auto& v = m[instrument];
    v.erase(std::find(v.begin(), v.end(), tone));
    if (v.empty()) m.erase(instrument);
  }
};

const char* const kNames[] = {"Piano", "Organ", "Strings"};

// Random deletes and instrument-changing rewrites over three instruments of
// about a hundred patches each (several leaves of equal keys), checked
// against the model after every call.
TEST_F(Duplicates, RemovalsTakeTheRecordsOwnEntry) {
  struct Case {
    const char* what;
    bool scramble;  // make the learnt duplicate numbers wrong before each call
  };
  const Case cases[] = {{"learnt numbers", false}, {"wrong learnt numbers", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string cmd = "rm -f '" + base_ + "'.*";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    int fd = CreatePatchFile();
    ASSERT_GE(fd, 0);
    std::mt19937 rng(7);
    Model model;
    std::map<uint32_t, std::string> instrumentOf;
    for (uint32_t t = 1; t <= 300; ++t) {
      const char* name = kNames[rng() % 3];
      Rec r(t * 7919 % 100003, name);
      ASSERT_EQ(iswrite(fd, r.b), 0) << iserrno;
      model[name].push_back(r.tone());
      instrumentOf[r.tone()] = name;
    }
    for (int step = 0; step < 200; ++step) {
      auto it = instrumentOf.begin();
      std::advance(it, rng() % instrumentOf.size());
      uint32_t tone = it->first;
      std::string old = it->second;
      if (c.scramble) isam_detail::DupMapsShiftForTest(1 + rng() % 5);
      Rec r(tone, old.c_str());
      if (step % 2 == 0) {
        ASSERT_EQ(isdelete(fd, r.b), 0) << iserrno;
        Drop(model, old, tone);
        instrumentOf.erase(it);
      } else {
        ASSERT_EQ(isread(fd, r.b, ISEQUAL), 0) << iserrno;
        std::string now = kNames[(std::find(std::begin(kNames), std::end(kNames), old) - kNames + 1) % 3];
        Rec changed(tone, now.c_str());
        ASSERT_EQ(isrewcurr(fd, changed.b), 0) << iserrno;
        Drop(model, old, tone);
        model[now].push_back(tone);  // a changed key becomes the last of its equals
        it->second = now;
      }
      ASSERT_EQ(Scan(fd), model) << "after step " << step;
    }
    ASSERT_EQ(isclose(fd), 0);
  }
}

// Another process changes the duplicates of an instrument between two of our
// removals: the numbers learnt before are stale and must not be used.
TEST_F(Duplicates, AnotherProcessesChangesAreSeen) {
  int fd = CreatePatchFile();
  ASSERT_GE(fd, 0);
  for (uint32_t t = 1; t <= 120; ++t) {
    Rec r(t, "Piano");
    ASSERT_EQ(iswrite(fd, r.b), 0);
  }
  ASSERT_EQ(isclose(fd), 0);
  fd = Open();
  ASSERT_GE(fd, 0);
  Rec first(1, "Piano");
  ASSERT_EQ(isdelete(fd, first.b), 0) << iserrno;  // learns the numbers
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Tones 2-60 go and come back as the last Piano patches, reusing the
    // record numbers in another order, so every one gets a new number.
    int cfd = isopen(base_.c_str(), ISINOUT + ISAUTOLOCK);
    if (cfd < 0) _exit(1);
    for (uint32_t t = 2; t <= 60; ++t) {
      Rec r(t, "Piano");
      if (isdelete(cfd, r.b) != 0) _exit(2);
    }
    for (uint32_t t = 60; t >= 2; --t) {
      Rec r(t, "Piano");
      if (iswrite(cfd, r.b) != 0) _exit(3);
    }
    _exit(isclose(cfd) == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Model model;
  for (uint32_t t = 61; t <= 120; ++t) model["Piano"].push_back(t);
  for (uint32_t t = 60; t >= 2; --t) model["Piano"].push_back(t);
  for (uint32_t t : {30u, 90u, 2u, 120u}) {
    Rec r(t, "Piano");
    ASSERT_EQ(isdelete(fd, r.b), 0) << iserrno;
    Drop(model, "Piano", t);
    ASSERT_EQ(Scan(fd), model) << "after deleting " << t;
  }
  ASSERT_EQ(isclose(fd), 0);
}

// An instrument's duplicate numbers are 16 bits, counted from 0: it holds
// 65,536 patches, and the next one, new or rewritten into it, is refused with
// 100 (which the store turns into "Too many patches of this instrument").
// Compressed and plain nodes find an instrument's last number by different
// code, so the index is tried in both forms.
TEST_F(Duplicates, AnInstrumentHoldsExactly65536Patches) {
  struct Case {
    const char* what;
    int16_t compression;
  };
  const Case cases[] = {{"plain index", 0}, {"compressed index", COMPRESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string cmd = "rm -f '" + base_ + "'.*";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    setenv("ISAMSYNC", "off", 1);  // 65,536 calls: without a sync each
    keydesc pk = PrimaryKey();
    int fd = isbuild(base_.c_str(), kRecLen, &pk, ISINOUT + ISEXCLLOCK);
    unsetenv("ISAMSYNC");
    ASSERT_GE(fd, 0) << iserrno;
    keydesc ik = InstrumentKey();
    ik.flags = int16_t(ik.flags | c.compression);
    ASSERT_EQ(isaddindex(fd, &ik), 0) << iserrno;

    constexpr uint32_t kMost = 65536;
    for (uint32_t t = 1; t <= kMost; ++t) {
      Rec r(t, "Full");
      ASSERT_EQ(iswrite(fd, r.b), 0) << "patch " << t << ", iserrno " << iserrno;
    }
    Rec other(kMost + 1, "Other");
    ASSERT_EQ(iswrite(fd, other.b), 0) << iserrno;

    Rec next(kMost + 2, "Full");
    EXPECT_EQ(iswrite(fd, next.b), -1);
    EXPECT_EQ(iserrno, kIsamDuplicate);
    Rec moved(kMost + 1, "Other");
    ASSERT_EQ(isread(fd, moved.b, ISEQUAL), 0) << iserrno;
    Rec intoFull(kMost + 1, "Full");
    EXPECT_EQ(isrewcurr(fd, intoFull.b), -1);
    EXPECT_EQ(iserrno, kIsamDuplicate);

    // Neither refusal left anything behind: the new tone is not on file and
    // the rewritten one is still the other instrument's.
    Rec look(kMost + 2, "");
    EXPECT_EQ(isread(fd, look.b, ISEQUAL), -1);
    EXPECT_EQ(iserrno, kIsamNoRecord);
    look = Rec(kMost + 1, "");
    ASSERT_EQ(isread(fd, look.b, ISEQUAL), 0) << iserrno;
    EXPECT_EQ(look.instrument(), "Other");
    ASSERT_EQ(isclose(fd), 0);
  }
}

}  // namespace
