// The image CRC: the check value of its definition, and every fast way of computing it
// (table slices, carry-less folds, wide folds) against a bit-at-a-time definition, over
// every short length at several alignments and starting values, and over long data
// continued in pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "crc32.h"

namespace {

// The definition itself, one bit at a time: independent of every table.
uint32_t reference_crc(const unsigned char *p, std::size_t n, uint32_t crc) {
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= uint32_t{p[i]} << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : (crc << 1);
  }
  return crc;
}

std::vector<unsigned char> random_bytes(std::size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<unsigned char> v(n);
  for (auto &b : v) b = static_cast<unsigned char>(gen());
  return v;
}

TEST(Crc32, CheckValue) {
  const char *digits = "123456789";
  EXPECT_EQ(vesk_crc32(digits, 9, 0), 0x89A1897Fu);
  EXPECT_EQ(vesk_crc32_tables(digits, 9, 0), 0x89A1897Fu);
  EXPECT_EQ(vesk_crc32_carryless(digits, 9, 0), 0x89A1897Fu);
  EXPECT_EQ(vesk_crc32_wide(digits, 9, 0), 0x89A1897Fu);
  EXPECT_EQ(vesk_crc32(digits, 0, 0x1234u), 0x1234u);
  EXPECT_EQ(vesk_crc32(digits, -5, 0x1234u), 0x1234u);
}

// Every length from 0 to 1000 at several alignments and starting values, through each way
// the CRC is computed; the carry-less ways also hand their short ends to the tables.
TEST(Crc32, FastPathsEqualTheDefinition) {
  RecordProperty("carryless", vesk_crc32_has_carryless() ? "yes" : "no");
  RecordProperty("wide", vesk_crc32_has_wide() ? "yes" : "no");
  const auto data = random_bytes(1000 + 64, 1);
  const uint32_t starts[] = {0u, 0xFFFFFFFFu, 0x5A17C0DEu};
  for (std::size_t align : {0u, 1u, 2u, 3u, 5u, 7u, 8u, 13u}) {
    for (std::size_t n = 0; n <= 1000; ++n) {
      const unsigned char *p = data.data() + align;
      for (uint32_t start : starts) {
        const uint32_t expected = reference_crc(p, n, start);
        ASSERT_EQ(vesk_crc32(p, static_cast<int32_t>(n), start), expected) << n << " at +" << align;
        ASSERT_EQ(vesk_crc32_tables(p, n, start), expected) << n << " at +" << align;
        ASSERT_EQ(vesk_crc32_carryless(p, n, start), expected) << n << " at +" << align;
        ASSERT_EQ(vesk_crc32_wide(p, n, start), expected) << n << " at +" << align;
      }
    }
  }
}

TEST(Crc32, LongDataAndContinuation) {
  const auto data = random_bytes((1u << 20) + 7, 2);
  const uint32_t expected = reference_crc(data.data(), data.size(), 0);
  EXPECT_EQ(vesk_crc32(data.data(), static_cast<int32_t>(data.size()), 0), expected);
  EXPECT_EQ(vesk_crc32_tables(data.data(), data.size(), 0), expected);
  EXPECT_EQ(vesk_crc32_carryless(data.data(), data.size(), 0), expected);
  EXPECT_EQ(vesk_crc32_wide(data.data(), data.size(), 0), expected);
  for (std::size_t cut : {std::size_t{1}, std::size_t{100}, std::size_t{4097}, data.size() - 3}) {
    const uint32_t head = vesk_crc32_update(data.data(), cut, 0);
    EXPECT_EQ(vesk_crc32_update(data.data() + cut, data.size() - cut, head), expected) << cut;
  }
}

}  // namespace
