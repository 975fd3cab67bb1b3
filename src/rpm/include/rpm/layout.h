// The package file's layout up to the end of the header section, and the reader's limits: the
// one statement of them, for the open and for headerExtent.
//
// Lead: 96 bytes; bytes 0-3 the magic ED AB EE DB, byte 4 the major and byte 5 the minor
// version. Nothing else of it is consulted.
//
// Header record: 16 bytes; bytes 0-2 the magic 8E AD E8, byte 3 a version and bytes 4-7
// unexamined, bytes 8-11 the index count and bytes 12-15 the store length (big-endian).
// Then the index (index count records, see index_record.h), the store, and padding to a
// multiple of 8 store bytes.
//
// Header blob (one record of an installed-package database): bytes 0-3 the index count and
// bytes 4-7 the store length (big-endian), then the index and the store; no magic, no padding.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

constexpr std::size_t kLeadSize = 96;
constexpr std::uint8_t kLeadMagic[] = {0xED, 0xAB, 0xEE, 0xDB};
constexpr std::size_t kHeaderRecordSize = 16;
constexpr std::uint8_t kHeaderMagic[] = {0x8E, 0xAD, 0xE8};
constexpr std::size_t kHeaderRecordUnexamined = 5;
constexpr std::size_t kBlobCountsSize = 8;
constexpr std::uint64_t kMaxStoreLength = 33554432;
constexpr std::uint64_t kMaxIndexBytes = 33554432;

inline bool startsWith(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// The lead's major versions that the reader takes.
constexpr bool isSupportedMajorVersion(std::uint8_t major) {
  return major == 3 || major == 4;
}

// The padding after a store of this length, to a multiple of 8 bytes.
constexpr std::uint64_t storePadding(std::uint64_t storeLength) {
  return (8 - storeLength % 8) % 8;
}

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
