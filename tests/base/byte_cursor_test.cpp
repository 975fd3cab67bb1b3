/*
 * Runs ByteCursor over one shared eight-byte array, checking values, position and failure state. A
 * failed read gives zero or an empty result, so ok() is what tells it from real data. Failure
 * sticks to its cursor, so further checks start a new one.
 */
#include "base/byte_cursor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

namespace pkgpeek {
namespace {

constexpr std::array<std::uint8_t, 8> kBytes = {0x80, 0x01, 0x02, 0x03, 0xFF, 0xFE, 0xFD, 0xFC};

TEST(ByteCursor, ReadsBigEndianNumbersInOrder) {
  ByteCursor cursor(kBytes);
  EXPECT_EQ(cursor.readU8(), 0x80);
  EXPECT_EQ(cursor.readU16(), 0x0102);
  EXPECT_EQ(cursor.readU8(), 0x03);
  // As two's complement, 0xFFFEFDFC is 2^32 - 0x00010204, hence -66052.
  EXPECT_EQ(cursor.readI32(), -66052);  // FF FE FD FC
  EXPECT_TRUE(cursor.ok());
  EXPECT_EQ(cursor.remaining(), 0u);
  ByteCursor wide(kBytes);
  EXPECT_EQ(wide.readU64(), 0x80010203FFFEFDFCull);
  EXPECT_EQ(ByteCursor(kBytes).readI64(), static_cast<std::int64_t>(0x80010203FFFEFDFCull));
}

TEST(ByteCursor, AReadPastTheEndFailsForGoodAndYieldsNothing) {
  ByteCursor cursor(kBytes);
  cursor.skip(6);
  EXPECT_EQ(cursor.readU32(), 0u);  // only 2 bytes left
  EXPECT_FALSE(cursor.ok());
  EXPECT_EQ(cursor.offset(), 6u);  // the failed read consumed nothing
  EXPECT_EQ(cursor.readU8(), 0u);  // and later reads that would fit still fail
  EXPECT_TRUE(cursor.take(0).empty());
  EXPECT_FALSE(cursor.ok());
}

TEST(ByteCursor, HugeCountsFailWithoutOverflow) {
  ByteCursor cursor(kBytes);
  cursor.skip(1);
  // Seven bytes are left; offset 1 plus this count would wrap to 0 in 64 bits and seem to fit.
  EXPECT_TRUE(cursor.take(std::numeric_limits<std::uint64_t>::max()).empty());
  EXPECT_FALSE(cursor.ok());
  ByteCursor exact(kBytes);
  EXPECT_EQ(exact.take(8).size(), 8u);
  EXPECT_TRUE(exact.ok());
}

}  // namespace
}  // namespace pkgpeek
