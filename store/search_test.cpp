/*
 * Checks the search rule through its two public steps together: the typed text is folded first and
 * then looked up in a record, the way RecordMatches expects it.
 */
#include "store/search.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// The record starts zeroed, and snprintf cuts a text too long for its field so that it still ends
// in a zero byte.
store::PatchRecord Record(const char* instrument, const char* description) {
  store::PatchRecord r{};
  std::snprintf(r.instrument, sizeof r.instrument, "%s", instrument);
  std::snprintf(r.description, sizeof r.description, "%s", description);
  return r;
}

TEST(RecordMatches, TextInEitherFieldInAnyLetterCase) {
  // The literal "Cr\x8F" "ck" is split because a hexadecimal escape takes every hex digit after
  // it, and the c would become part of the number.
  struct Case {
    const char* instrument;
    const char* description;
    const char* typed;
    bool matches;
  } cases[] = {
      {"Strings", "Slow pad", "", true},
      {"Strings", "Slow pad", "PAD", true},
      {"Strings", "Slow pad", "string", true},
      {"Strings", "Slow pad", "brass", false},
      {"Strings", "Slow pad", "sslow", false},  // never across the two fields
      {"Strings", "Slow pad", "gsslow", false},
      {"Pad", "\x90t\x82", "\x82T\x82", true},        // É and é in code page 437
      {"Pad", "Cr\x8F" "ck", "cr\x86" "ck", true},    // Å and å
      {"Pad", "na\xEF" "ve", "NA\xEF" "VE", true},    // no case beyond the pairs: as it is
  };
  for (const Case& c : cases)
    EXPECT_EQ(store::RecordMatches(Record(c.instrument, c.description), store::SearchFolded(c.typed)),
              c.matches)
        << c.instrument << " / " << c.description << " for '" << c.typed << "'";
}

}  // namespace
