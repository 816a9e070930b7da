// The two checksums against their published check values, taken in pieces
// as the files' writers take them, and the CRC-32C instruction against the
// table on every length and alignment the records bring.
#include "crc/crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace crc {
namespace {

const uint8_t* Bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(Crc, CheckValuesWholeAndInPieces) {
  const char* nine = "123456789";
  EXPECT_EQ(Crc32(Bytes(nine), 9), 0xCBF43926u);
  EXPECT_EQ(~Crc32c(~0u, Bytes(nine), 9), 0xE3069283u);
  EXPECT_EQ(Crc32(Bytes(""), 0), 0u);
  for (size_t cut = 0; cut <= 9; ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(Crc32(Bytes(nine) + cut, 9 - cut, Crc32(Bytes(nine), cut)), 0xCBF43926u);
    EXPECT_EQ(~Crc32c(Crc32c(~0u, Bytes(nine), cut), Bytes(nine) + cut, 9 - cut), 0xE3069283u);
  }
}

// A bit at a time, the definition itself: what the tables and the
// instruction must agree with.
uint32_t Slow(uint32_t poly, uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? poly ^ (crc >> 1) : crc >> 1;
  }
  return crc;
}

TEST(Crc, EveryLengthAndAlignmentAsTheDefinitionSays) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(300);
  for (auto& b : buf) b = uint8_t(rng());
  for (size_t at = 0; at < 8; ++at)
    for (size_t n = 0; n + at <= buf.size(); n += 1 + n / 16) {
      SCOPED_TRACE(testing::Message() << "at " << at << ", " << n << " bytes");
      EXPECT_EQ(Crc32(buf.data() + at, n), ~Slow(0xEDB88320u, ~0u, buf.data() + at, n));
      EXPECT_EQ(Crc32c(0x12345678u, buf.data() + at, n), Slow(0x82F63B78u, 0x12345678u, buf.data() + at, n));
    }
}

}  // namespace
}  // namespace crc
