#include "store/isam_errors.h"

#include <gtest/gtest.h>

namespace store {

namespace {

TEST(IsamErrorText, CoversOneHundredToOneHundredTwentySix) {
  EXPECT_STREQ(IsamErrorText(100), "Duplicate record");
  EXPECT_STREQ(IsamErrorText(105), "Corrupted isam file");
  EXPECT_STREQ(IsamErrorText(111), "Record not found");
  EXPECT_STREQ(IsamErrorText(126), "Audit trail exists");
  EXPECT_EQ(IsamErrorText(99), nullptr);
  EXPECT_EQ(IsamErrorText(127), nullptr);
}

}  // namespace

}  // namespace store
