// The accessors of a Package. They read values at the offsets that the records give without
// testing them again: the open has checked each record against its store, and debug builds
// assert what the accessors rely on.
#include <cassert>
#include <cstring>

#include "base/byte_cursor.h"
#include "pkgpeek/rpm/package.h"
#include "rpm/layout.h"
#include "rpm/package_parts.h"
#include "rpm/package_reader.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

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
  if (remaining_ == 0) return;
  const void* nul = std::memchr(start, 0, static_cast<std::size_t>(end - start));
  // The open found a NUL byte for every string of the entry inside the store.
  assert(nul != nullptr);
  if (nul == nullptr) {
    remaining_ = 0;  // end the range rather than read past the store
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

std::string_view StringRange::packed() const {
  if (empty()) return {};
  const char* cursor = start_;
  for (std::string_view text : *this) cursor = text.data() + text.size() + 1;
  return std::string_view(start_, static_cast<std::size_t>(cursor - start_));
}

bool IndexEntry::isStringType() const {
  return dataType_ == DataType::kString || dataType_ == DataType::kStringArray ||
         dataType_ == DataType::kI18nString;
}

std::int64_t IndexEntry::integerAt(std::uint32_t i) const {
  if (i >= count_) return 0;
  const std::span<const std::uint8_t> values = bytes();
  const std::size_t at = valueWidth(dataType_) * i;
  switch (dataType_) {
    case DataType::kChar:
    case DataType::kBin:
      return values[at];
    case DataType::kInt8:
      return static_cast<std::int8_t>(values[at]);
    case DataType::kInt16:
      return static_cast<std::int16_t>(readBigEndian16(values.data() + at));
    case DataType::kInt32:
      return static_cast<std::int32_t>(readBigEndian32(values.data() + at));
    case DataType::kInt64:
      return static_cast<std::int64_t>(readBigEndian64(values.data() + at));
    default:
      return 0;
  }
}

std::span<const std::uint8_t> IndexEntry::bytes() const {
  const std::size_t width = valueWidth(dataType_);
  if (width == 0) return {};
  // The open checked that the values end inside the store.
  assert(std::uint64_t{offset_} + std::uint64_t{count_} * width <= storeLength_);
  return {store_ + offset_, width * count_};
}

StringRange IndexEntry::strings() const {
  if (!isStringType()) return StringRange();
  // The open checked that the offset lies inside the store and that count NUL bytes follow.
  assert(offset_ < storeLength_);
  const char* store = reinterpret_cast<const char*>(store_);
  return StringRange(store + offset_, store + storeLength_, count_);
}

StringRange::Iterator StringRange::begin() const {
  return Iterator(start_, end_, count_);
}

IndexEntry HeaderStructure::Iterator::operator*() const {
  return structure_->entryAt(position_);
}

IndexEntry HeaderStructure::entryAt(std::size_t i) const {
  return detail::PackageAccess::entry(*this, detail::PackageAccess::record(*this, i));
}

std::optional<IndexEntry> HeaderStructure::entry(std::size_t i) const {
  if (i >= entryCount_) return std::nullopt;
  return entryAt(i);
}

std::optional<IndexEntry> HeaderStructure::findFirst(Tag tag) const {
  for (std::size_t i = 0; i < entryCount_; ++i) {
    const IndexRecord record = detail::PackageAccess::record(*this, i);
    if (record.tag == static_cast<std::uint32_t>(tag)) {
      return detail::PackageAccess::entry(*this, record);
    }
  }
  return std::nullopt;
}

Package::Package(std::unique_ptr<detail::PackageParts> parts) : parts_(std::move(parts)) {}

Package::Package(Package&& other) noexcept = default;
Package& Package::operator=(Package&& other) noexcept = default;
Package::~Package() = default;

const HeaderStructure& Package::signature() const {
  return parts_->signatureStructure;
}
const HeaderStructure& Package::header() const {
  return parts_->headerStructure;
}
std::uint8_t Package::majorVersion() const {
  return parts_->majorVersion;
}
std::uint8_t Package::minorVersion() const {
  return parts_->minorVersion;
}
std::span<const std::uint8_t> Package::headerRecord() const {
  // A header blob, the one kind of Package without a lead, has no header record either.
  if (parts_->majorVersion == 0) return {};
  return {parts_->header.store.data() + recordOffset(parts_->header.storeLength),
          kHeaderRecordSize};
}

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
