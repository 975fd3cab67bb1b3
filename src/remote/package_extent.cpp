#include "remote/package_extent.h"

#include <algorithm>

#include "base/byte_cursor.h"

namespace pkgpeek {
inline namespace v0 {
namespace remote {
namespace {

// The reader's layout and limits: a 96-byte lead (magic ED AB EE DB, then the major version,
// 3 or 4), and per header structure a 16-byte record (magic 8E AD E8 in bytes 0-2, the index
// count in bytes 8-11 and the store length in bytes 12-15), the index of 16-byte records, the
// store, and padding to a multiple of 8 store bytes.
constexpr std::uint64_t kLeadSize = 96;
constexpr std::uint8_t kLeadMagic[] = {0xED, 0xAB, 0xEE, 0xDB};
constexpr std::uint64_t kRecordSize = 16;
constexpr std::uint8_t kHeaderMagic[] = {0x8E, 0xAD, 0xE8};
constexpr std::uint64_t kIndexRecordSize = 16;
constexpr std::uint64_t kMaxStoreLength = 33554432;
constexpr std::uint64_t kMaxIndexBytes = 33554432;

bool startsWith(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

}  // namespace

PackageExtent packageExtent(std::span<const std::uint8_t> prefix) {
  ByteCursor cursor(prefix);
  const auto lead = cursor.take(kLeadSize);
  if (!cursor.ok()) return {kLeadSize + kRecordSize, false};
  if (!startsWith(lead, kLeadMagic) || (lead[4] != 3 && lead[4] != 4)) return {kLeadSize, true};

  // Both structures; offsets stay far below 2^64, the sizes being bounded before they count.
  std::uint64_t start = kLeadSize;
  for (int structure = 0; structure < 2; ++structure) {
    ByteCursor record(cursor.take(kRecordSize));
    if (!cursor.ok()) return {start + kRecordSize, false};
    const auto magic = record.take(sizeof kHeaderMagic);
    record.skip(5);
    const std::uint64_t indexBytes = std::uint64_t{record.readU32()} * kIndexRecordSize;
    const std::uint64_t storeLength = record.readU32();
    if (!startsWith(magic, kHeaderMagic) || storeLength > kMaxStoreLength ||
        indexBytes > kMaxIndexBytes) {
      return {start + kRecordSize, true};
    }
    const std::uint64_t size = kRecordSize + indexBytes + (storeLength + 7) / 8 * 8;
    start += size;
    cursor.skip(size - kRecordSize);
  }
  return {start, true};
}

}  // namespace remote
}  // namespace v0
}  // namespace pkgpeek
