/*
 * Decodes the entries of an rpm header in place: a 16-byte index record gives tag, type, offset
 * and count, and the value is read from the store at that offset. Numbers are converted from
 * big-endian on each call, while byte and string results are views, so the store must outlive
 * them. Offsets and counts must already fit the store, since the numeric and byte reads compare
 * neither with its length.
 */
#include "rpm/package_view.h"

#include <cstring>

#include "base/byte_cursor.h"

namespace pkgpeek::rpm {

namespace {

// Stands in for a record when no real one is at hand: tag 0, NULL, offset 0, count 0.
constexpr std::uint8_t kEmptyRecord[16] = {};

}  // namespace

// Zero marks a type without a fixed width, such as the strings; bytes() turns it into an empty
// span.
std::size_t valueWidth(DataType type) {
  switch (type) {
    case DataType::kChar:
    case DataType::kInt8:
    case DataType::kBin:
      return 1;
    case DataType::kInt16:
      return 2;
    case DataType::kInt32:
      return 4;
    case DataType::kInt64:
      return 8;
    default:
      return 0;
  }
}

StringRange::Iterator::Iterator(const char* start, const char* end, std::uint32_t remaining)
    : end_(end), remaining_(remaining) {
  // Stepping past the last string may leave start at the store's end, so nothing may be searched
  // once the count is 0.
  if (remaining_ == 0) return;
  const void* nul = std::memchr(start, 0, static_cast<std::size_t>(end - start));
  if (nul == nullptr) {
    // Cannot happen in a checked view; end the range rather than read past the store.
    remaining_ = 0;
    return;
  }
  current_ =
      std::string_view(start, static_cast<std::size_t>(static_cast<const char*>(nul) - start));
}

StringRange::Iterator& StringRange::Iterator::operator++() {
  if (remaining_ == 0) return *this;
  *this = Iterator(current_.data() + current_.size() + 1, end_, remaining_ - 1);
  return *this;
}

IndexEntry::IndexEntry() : record_(kEmptyRecord), store_(nullptr), storeLength_(0) {}

bool IndexEntry::isStringType() const {
  const DataType type = dataType();
  return type == DataType::kString || type == DataType::kStringArray ||
         type == DataType::kI18nString;
}

// An index past the count gives 0, the same as a stored 0. Byte 0xFF reads as 255 for kChar and
// kBin but -1 for kInt8.
std::int64_t IndexEntry::integerAt(std::uint32_t i) const {
  if (i >= count()) return 0;
  const std::uint8_t* value = store_ + offset();
  switch (dataType()) {
    case DataType::kChar:
    case DataType::kBin:
      return value[i];
    case DataType::kInt8:
      return static_cast<std::int8_t>(value[i]);
    case DataType::kInt16:
      return static_cast<std::int16_t>(readBigEndian16(value + std::size_t{2} * i));
    case DataType::kInt32:
      return static_cast<std::int32_t>(readBigEndian32(value + std::size_t{4} * i));
    case DataType::kInt64:
      return static_cast<std::int64_t>(readBigEndian64(value + std::size_t{8} * i));
    default:
      return 0;
  }
}

std::span<const std::uint8_t> IndexEntry::bytes() const {
  const std::size_t width = valueWidth(dataType());
  if (width == 0) return {};
  return {store_ + offset(), width * count()};
}

StringRange IndexEntry::strings() const {
  if (!isStringType()) return StringRange(nullptr, nullptr, 0);
  const char* store = reinterpret_cast<const char*>(store_);
  return StringRange(store + offset(), store + storeLength_, count());
}

// Walks the strings to find where the last one ends: "ab" and "c" give five bytes, both NULs
// included.
std::string_view IndexEntry::packedStrings() const {
  const StringRange range = strings();
  if (range.empty()) return {};
  const char* start = range.start_;
  const char* cursor = start;
  for (std::string_view text : range) cursor = text.data() + text.size() + 1;
  return std::string_view(start, static_cast<std::size_t>(cursor - start));
}

// Scans linearly without relying on tag order; among duplicates the lowest index wins.
std::optional<IndexEntry> HeaderStructure::findFirst(std::uint32_t tag) const {
  for (std::size_t i = 0; i < entryCount_; ++i) {
    if (readBigEndian32(index_.data() + i * IndexEntry::kRecordSize) == tag) return entry(i);
  }
  return std::nullopt;
}

}  // namespace pkgpeek::rpm
