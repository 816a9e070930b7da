/*
 * Checks the error text lookup by bare number, inside the table and just past both ends, and by
 * the layer's constants, so that a renumbered constant or a shifted row shows up.
 */
#include "store/isam_errors.h"

#include <gtest/gtest.h>

#include "isam/isam.h"

namespace store {

namespace {

TEST(IsamErrorText, CoversOneHundredToOneHundredTwentySix) {
  EXPECT_STREQ(IsamErrorText(100), "Duplicate record");
  EXPECT_STREQ(IsamErrorText(105), "Corrupted isam file");
  EXPECT_STREQ(IsamErrorText(111), "Record not found");
  EXPECT_STREQ(IsamErrorText(126), "Audit trail exists");
  // The table starts at 100, so 99 gives index -1 and 127 gives index 27, one past the last of the
  // 27 texts.
  EXPECT_EQ(IsamErrorText(99), nullptr);
  EXPECT_EQ(IsamErrorText(127), nullptr);
}

// Each name the layer sets stands for the number whose text it was named after.
TEST(IsamErrorText, NamesTheNumbersOfTheirTexts) {
  const struct {
    int number;
    const char* text;
  } kCases[] = {
      {kIsamDuplicate, "Duplicate record"},
      {kIsamNotOpen, "File not open"},
      {kIsamBadArgument, "Illegal argument"},
      {kIsamBadKey, "Bad key descriptor"},
      {kIsamTooManyFiles, "Too many files"},
      {kIsamCorrupted, "Corrupted isam file"},
      {kIsamNeedExclusive, "Need exclusive access"},
      {kIsamLocked, "Record or file locked"},
      {kIsamIndexExists, "Index already exists"},
      {kIsamPrimaryIndex, "Primary index"},
      {kIsamEndOfFile, "End of file"},
      {kIsamNoRecord, "Record not found"},
      {kIsamNoCurrent, "No current record"},
      {kIsamFileInUse, "File is in use"},
  };
  // The number is printed on failure because all the cases share this one line.
  for (const auto& c : kCases) EXPECT_STREQ(IsamErrorText(c.number), c.text) << c.number;
}

}  // namespace

}  // namespace store
