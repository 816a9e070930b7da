#include "midi/pending_parameters.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace midi {
namespace {

std::vector<std::pair<int, int>> TakeAll(PendingParameters& p) {
  std::vector<std::pair<int, int>> out;
  int parameter = 0;
  uint8_t value = 0;
  while (p.Take(&parameter, &value)) out.push_back({parameter, value});
  return out;
}

// A held key queues one message per parameter at most, carrying where the
// control is now, in the order the parameters first changed.
TEST(PendingParameters, NewestValueWinsInTheOrderOfFirstChange) {
  PendingParameters p;
  for (int v = 0; v < 200; ++v) p.Set(5, static_cast<uint8_t>(v % 128));
  p.Set(16, 0x31);
  p.Set(5, 0x40);
  p.Set(17, 0x10);
  p.Set(16, 0x32);
  p.Set(18, 1);  // no such parameter
  p.Set(-1, 1);
  EXPECT_EQ(p.Count(), 3);
  EXPECT_EQ(TakeAll(p), (std::vector<std::pair<int, int>>{{5, 0x40}, {16, 0x32}, {17, 0x10}}));
  p.Set(3, 1);
  p.Clear();
  EXPECT_TRUE(TakeAll(p).empty());
  // Taken off, a parameter queues again behind the others.
  p.Set(1, 1);
  p.Set(2, 2);
  int parameter = 0;
  uint8_t value = 0;
  ASSERT_TRUE(p.Take(&parameter, &value));
  p.Set(1, 9);
  EXPECT_EQ(TakeAll(p), (std::vector<std::pair<int, int>>{{2, 2}, {1, 9}}));
}

}  // namespace
}  // namespace midi
