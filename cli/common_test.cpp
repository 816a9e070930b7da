#include <gtest/gtest.h>

#include "cli/common.h"

namespace xchg {
namespace {

Tone ToneOf(int seed) {
  Tone t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>((seed * 11 + int(i)) & 0x7F);
  return t;
}

CatalogueEntry Entry(long position, int seed, const char* name) {
  CatalogueEntry e;
  e.position = position;
  e.description = name;
  e.hasTone = seed >= 0;
  if (e.hasTone) e.tone = ToneOf(seed);
  return e;
}

// The index finds, for every position and tone, the entry the plain search
// finds (the first in file order at that position whose tone, when it gives
// one, is the tone's): entries out of order, several at one position, some
// with another tone, some without a tone, positions unknown (-1).
TEST(CatalogueIndex, FindsWhatThePlainSearchFinds) {
  const std::vector<CatalogueEntry> entries = {
      Entry(5, 1, "a"),  Entry(2, 2, "b"),  Entry(5, 3, "c"), Entry(5, -1, "d"), Entry(-1, 4, "e"),
      Entry(0, -1, "f"), Entry(2, 2, "g"),  Entry(9, 9, "h"), Entry(7, 7, "i"),  Entry(2, 5, "j")};
  CatalogueIndex index(entries);
  for (size_t position = 0; position < 12; ++position) {
    for (int seed : {1, 2, 3, 4, 5, 7, 9, 11}) {
      const CatalogueEntry* want = CatalogueEntryFor(entries, position, ToneOf(seed));
      const CatalogueEntry* got = index.EntryFor(position, ToneOf(seed));
      EXPECT_EQ(got, want) << "position " << position << ", tone " << seed << ": "
                           << (got ? got->description : "none") << " instead of "
                           << (want ? want->description : "none");
    }
  }
  EXPECT_EQ(CatalogueIndex({}).EntryFor(0, ToneOf(1)), nullptr);
}

}  // namespace
}  // namespace xchg
