/*
 * Works out from a file's first bytes where the lead and the two header structures after it end.
 * The result pairs an offset with whether it is final: false means the prefix stopped short, and
 * the offset is the length needed to examine the next piece.
 */
#include "base/byte_cursor.h"
#include "pkgpeek/rpm/reader.h"
#include "rpm/index_record.h"
#include "rpm/layout.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

HeaderExtent headerExtent(std::span<const std::uint8_t> prefix) {
  ByteCursor cursor(prefix);
  const auto lead = cursor.take(kLeadSize);
  if (!cursor.ok()) return {kLeadSize + kHeaderRecordSize, false};
  if (!startsWith(lead, kLeadMagic) || !isSupportedMajorVersion(lead[4])) {
    return {kLeadSize, true};
  }

  // Both structures; offsets stay far below 2^64, the sizes being bounded before they count.
  std::uint64_t start = kLeadSize;
  for (int structure = 0; structure < 2; ++structure) {
    ByteCursor record(cursor.take(kHeaderRecordSize));
    if (!cursor.ok()) return {start + kHeaderRecordSize, false};
    const auto magic = record.take(sizeof kHeaderMagic);
    record.skip(kHeaderRecordUnexamined);
    // Widened before multiplying, so that a count near 2^32 cannot wrap and slip under the limit.
    const std::uint64_t indexBytes = std::uint64_t{record.readU32()} * kIndexRecordSize;
    const std::uint64_t storeLength = record.readU32();
    if (!startsWith(magic, kHeaderMagic) || storeLength > kMaxStoreLength ||
        indexBytes > kMaxIndexBytes) {
      // Final, because more bytes would not make a refused record acceptable.
      return {start + kHeaderRecordSize, true};
    }
    const std::uint64_t size =
        kHeaderRecordSize + indexBytes + storeLength + storePadding(storeLength);
    start += size;
    cursor.skip(size - kHeaderRecordSize);
  }
  return {start, true};
}

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
