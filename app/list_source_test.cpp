// The list's windows read from a real patch file: wherever the cursor
// takes them, and whichever way they are read, they hold the entries a
// plain pass over the index reads, and a narrowed list holds the entries
// that match.
#include "app/list_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/patch_file_test_support.h"
#include "store/patch_store.h"
#include "store/search.h"

namespace app {

namespace {

using store::PatchRecord;

// 1300 patches: 700 of Pad, then 100 of Bass and 500 of Strings, saved in
// turns so that the instrument index's order is not the order saved.
class ListSource : public store::patch_file_test::PatchFile {
 protected:
  void SetUp() override {
    PatchFile::SetUp();
    const char* instruments[] = {"Pad", "Bass", "Strings"};
    int made[3] = {0, 0, 0};
    const int wanted[3] = {700, 100, 500};
    for (int n = 0; n < 1300; ++n) {
      int k = n % 13 < 7 ? 0 : n % 13 < 8 ? 1 : 2;
      if (made[k] == wanted[k]) k = made[0] < wanted[0] ? 0 : made[1] < wanted[1] ? 1 : 2;
      PatchRecord r{};
      r.tone[0] = uint8_t(n & 0x7F);
      r.tone[1] = uint8_t(n >> 7);
      r.tone[16] = 0x02;
      std::snprintf(r.instrument, sizeof r.instrument, "%s", instruments[k]);
      std::snprintf(r.description, sizeof r.description, "%s %d", instruments[k], ++made[k]);
      ASSERT_EQ(store::WritePatch(fd_, &r).outcome, store::PatchOutcome::kSaved);
    }
  }

  // Every entry of the list by a plain pass over the instrument index.
  std::vector<PatchRecord> Reference(const char* instrument) {
    keydesc key;
    store::SetInstrumentKey(&key);
    PatchRecord at{};
    if (instrument) std::snprintf(at.instrument, sizeof at.instrument, "%s", instrument);
    std::vector<PatchRecord> out;
    if (isstart(fd_, &key, 0, reinterpret_cast<char*>(&at), instrument ? ISEQUAL : ISFIRST) < 0)
      return out;
    PatchRecord r;
    while (isread(fd_, reinterpret_cast<char*>(&r), ISNEXT) == 0) {
      if (instrument && std::strcmp(r.instrument, instrument) != 0) break;
      out.push_back(r);
    }
    return out;
  }

  // The entry as the browser gets it: from the table, reading the window
  // that holds it when the table does not.
  static const PatchRecord* Entry(screen::ListWindow& w, int entry) {
    if (entry < w.base || entry >= w.base + w.filled) {
      if (!w.reach(&w, entry)) return nullptr;
      if (entry < w.base || entry >= w.base + w.filled) return nullptr;
    }
    return reinterpret_cast<const PatchRecord*>(w.table) + (entry - w.base);
  }

  static void ExpectSame(const PatchRecord* got, const PatchRecord& want, const std::string& where) {
    ASSERT_NE(got, nullptr) << where;
    EXPECT_EQ(std::memcmp(got, &want, sizeof want), 0)
        << where << ": " << got->description << " instead of " << want.description;
  }
};

// The cursor's ways through a list: page by page to the end and back, one
// entry at a time across a window's edge both ways, and the jumps of PgDn
// and PgUp near the ends.
std::vector<int> Walks(int count) {
  std::vector<int> order;
  for (int e = 0; e < count; e += 20) order.push_back(e);
  for (int e = count - 1; e >= 0; e -= 20) order.push_back(e);
  for (int e = 250; e < 270 && e < count; ++e) order.push_back(e);
  for (int e = 790; e > 700 && e < count; --e) order.push_back(e);
  for (int e : {count - 1, 0, count - 20, 19, count / 2, count - 1})
    if (e >= 0 && e < count) order.push_back(e);
  return order;
}

TEST_F(ListSource, EveryWindowHoldsTheEntriesOfAPlainPass) {
  struct Case {
    int mode;
    const char* instrument;
    long count;
    const char* title;
  } cases[] = {
      {0, "", 1300, "1300 Patches on File"},
      {1, "Pad", 700, "700 Pad on File"},
      {1, "Strings", 500, "500 Strings on File"},
      {1, "Organ", 0, "0 Organ on File"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<PatchRecord> want = Reference(c.mode == 0 ? nullptr : c.instrument);
    PatchRecord record{};
    std::snprintf(record.instrument, sizeof record.instrument, "%s", c.instrument);
    screen::ListWindow w;
    char title[128];
    ASSERT_EQ(OpenListSource(fd_, c.mode, record.instrument, &w, title, sizeof title), c.count);
    ASSERT_EQ(static_cast<long>(want.size()), c.count);
    if (c.count == 0) continue;
    EXPECT_STREQ(title, c.title);
    EXPECT_EQ(w.count, c.count);
    EXPECT_LE(w.filled, screen::kListCapacity);
    for (int entry : Walks(w.count)) {
      ExpectSame(Entry(w, entry), want[entry], "entry " + std::to_string(entry));
      if (HasFatalFailure()) return;
    }
    // A list longer than the table was read again as the walk went on.
    EXPECT_EQ(ListSourceReads() > 0, c.count > screen::kListCapacity);
  }
}

TEST_F(ListSource, ANarrowedListHoldsTheMatchesAndTheWholeListComesBack) {
  std::vector<PatchRecord> all = Reference(nullptr);
  screen::ListWindow w;
  char title[128];
  PatchRecord record{};
  ASSERT_EQ(OpenListSource(fd_, 0, record.instrument, &w, title, sizeof title), 1300);
  struct Case {
    const char* typed;
    const char* title;
  } cases[] = {
      {"PAD 1", "111 of 1300 Patches match 'PAD 1'"},  // Pad 1, 10-19, 100-199
      {"strings", "500 of 1300 Patches match 'strings'"},
      {"Bass 100", "1 of 1300 Patches match 'Bass 100'"},
      {"Organ", "0 of 1300 Patches match 'Organ'"},
      {"", "1300 Patches on File"},
      {"a", "800 of 1300 Patches match 'a'"},  // Pad and Bass
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    ASSERT_TRUE(NarrowListSource(&w, c.typed, false, title, sizeof title));
    EXPECT_STREQ(title, c.title);
    std::vector<PatchRecord> want;
    std::string folded = store::SearchFolded(c.typed);
    for (const PatchRecord& r : all)
      if (store::RecordMatches(r, folded)) want.push_back(r);
    ASSERT_EQ(w.count, static_cast<int>(want.size()));
    for (int entry : Walks(w.count)) {
      ExpectSame(Entry(w, entry), want[entry], "entry " + std::to_string(entry));
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace

}  // namespace app
