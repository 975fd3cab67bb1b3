// The layout of an index record, decoded in this one place for the open's checks and for the
// entries that a Package hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/byte_cursor.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

// An index record: tag, data type, offset into the store, count; each 32-bit big-endian.
inline constexpr std::size_t kIndexRecordSize = 16;

struct IndexRecord {
  std::uint32_t tag;
  std::uint32_t dataType;
  std::uint32_t offset;
  std::uint32_t count;
};

// Decodes a whole record. Inlined, a caller that uses one field reads only that field.
inline IndexRecord decodeIndexRecord(std::span<const std::uint8_t, kIndexRecordSize> bytes) {
  ByteCursor cursor(bytes);
  // Braced initialisation evaluates the reads in order.
  return IndexRecord{cursor.readU32(), cursor.readU32(), cursor.readU32(), cursor.readU32()};
}

// The record at position i of an index of at least i + 1 records.
inline IndexRecord recordAt(const std::uint8_t* index, std::size_t i) {
  return decodeIndexRecord(std::span<const std::uint8_t, kIndexRecordSize>(
      index + i * kIndexRecordSize, kIndexRecordSize));
}

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
