// The package view: what a successful open of an RPM package hands over.
//
// A PackageView holds the lead's version numbers and both header structures (the signature
// section, then the header section), each with its index entries in index order. Only a
// successful open makes one, so every entry in it has passed the open's checks: its data type
// is 0 to 9 and all its values lie inside its store, every string with its NUL byte. A view
// keeps each structure's raw index and store bytes and decodes an entry's fields and values
// when they are asked for, so holding a view costs about the bytes read. Views are move-only;
// IndexEntry values and the strings and bytes they hand out stay valid, across moves, for as
// long as the PackageView that made them lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

#include "base/byte_cursor.h"
#include "rpm/byte_buffer.h"
#include "rpm/byte_source.h"
#include "pkgpeek/result.h"

namespace pkgpeek::rpm {

// The format's data type numbers.
enum class DataType : std::uint32_t {
  kNull = 0,
  kChar,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kString,
  kBin,
  kStringArray,
  kI18nString,
};

// Bytes per value in the store: 1 for CHAR, INT8 and BIN, 2, 4 and 8 for INT16, INT32 and
// INT64; 0 for NULL and the string types, whose values have no fixed width.
std::size_t valueWidth(DataType type);

// The strings of a string entry, one by one, each without its NUL byte.
class StringRange {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const { return current_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return remaining_ == other.remaining_; }

   private:
    friend class StringRange;
    Iterator(const char* start, const char* end, std::uint32_t remaining);

    std::string_view current_;
    const char* end_ = nullptr;
    std::uint32_t remaining_ = 0;
  };

  Iterator begin() const { return Iterator(start_, end_, count_); }
  Iterator end() const { return Iterator(); }
  std::uint32_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  friend class IndexEntry;
  StringRange(const char* start, const char* end, std::uint32_t count)
      : start_(start), end_(end), count_(count) {}

  const char* start_;
  const char* end_;
  std::uint32_t count_;
};

// One index entry of a header structure: a small view that decodes on demand.
// A default-constructed entry is a NULL entry with tag 0 and count 0.
class IndexEntry {
 public:
  IndexEntry();

  // The record's fields are decoded inline: a walk over millions of entries reads them all.
  std::uint32_t tag() const { return readBigEndian32(record_); }
  DataType dataType() const { return static_cast<DataType>(readBigEndian32(record_ + kTypeField)); }
  // How many values the index declares; a NULL entry holds none whatever its count.
  std::uint32_t count() const { return readBigEndian32(record_ + kCountField); }

  // The i-th value of a CHAR (0 to 255), INT8, INT16, INT32 or INT64 entry (signed; read
  // big-endian from the store), or of a BIN entry (0 to 255). 0 when i >= count() or for any
  // other data type.
  std::int64_t integerAt(std::uint32_t i) const;

  // The stored bytes of a CHAR, INT8 or BIN entry (count bytes) or of an INT16, INT32 or
  // INT64 entry (count values, big-endian). Empty for NULL and the string types.
  std::span<const std::uint8_t> bytes() const;

  // STRING, STRING_ARRAY, I18NSTRING: exactly count() strings, each followed by its NUL byte.
  // Finding the end takes time linear in these bytes. Empty for any other data type.
  std::string_view packedStrings() const;
  // The same strings one by one, without their NUL bytes.
  StringRange strings() const;

  bool isStringType() const;

 private:
  friend class HeaderStructure;
  IndexEntry(const std::uint8_t* record, const std::uint8_t* store, std::uint32_t storeLength)
      : record_(record), store_(store), storeLength_(storeLength) {}

  // An index record: tag, data type, offset, count, each 32-bit big-endian.
  static constexpr std::size_t kRecordSize = 16;
  static constexpr std::size_t kTypeField = 4;
  static constexpr std::size_t kOffsetField = 8;
  static constexpr std::size_t kCountField = 12;

  std::uint32_t offset() const { return readBigEndian32(record_ + kOffsetField); }

  const std::uint8_t* record_;
  const std::uint8_t* store_;
  std::uint32_t storeLength_;
};

class PackageView;
// Reads a package from any byte source (declared here so the view can befriend it; see
// package_file.h).
Result<PackageView> readPackage(ByteSource& source, std::string_view pathForMessages);

// A header structure: its index entries in index order, over its kept index and store bytes.
class HeaderStructure {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = IndexEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const IndexEntry*;
    using reference = IndexEntry;

    Iterator() = default;
    IndexEntry operator*() const { return structure_->entry(position_); }
    Iterator& operator++() {
      ++position_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++position_;
      return before;
    }
    bool operator==(const Iterator& other) const { return position_ == other.position_; }

   private:
    friend class HeaderStructure;
    Iterator(const HeaderStructure* structure, std::size_t position)
        : structure_(structure), position_(position) {}

    const HeaderStructure* structure_ = nullptr;
    std::size_t position_ = 0;
  };

  HeaderStructure(HeaderStructure&&) noexcept = default;
  HeaderStructure& operator=(HeaderStructure&&) noexcept = default;

  std::size_t entryCount() const { return entryCount_; }
  // The entry at index position i (from 0); a default IndexEntry when i >= entryCount().
  IndexEntry entry(std::size_t i) const {
    if (i >= entryCount_) return IndexEntry();
    return IndexEntry(index_.data() + i * IndexEntry::kRecordSize, store_.data(), storeLength_);
  }
  // The first entry in index order with this tag, if any.
  std::optional<IndexEntry> findFirst(std::uint32_t tag) const;

  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, entryCount_); }

  // The store's length in bytes, as the header record gives it.
  std::uint32_t storeLength() const { return storeLength_; }

 private:
  friend Result<PackageView> readPackage(ByteSource&, std::string_view);
  HeaderStructure(ByteBuffer index, std::size_t entryCount, ByteBuffer store,
                  std::uint32_t storeLength)
      : index_(std::move(index)),
        store_(std::move(store)),
        entryCount_(entryCount),
        storeLength_(storeLength) {}

  ByteBuffer index_;
  ByteBuffer store_;
  std::size_t entryCount_;
  std::uint32_t storeLength_;
};

class PackageView {
 public:
  PackageView(PackageView&&) noexcept = default;
  PackageView& operator=(PackageView&&) noexcept = default;

  const HeaderStructure& signature() const { return signature_; }
  const HeaderStructure& header() const { return header_; }
  // The lead's version numbers: major is 3 or 4, minor anything.
  std::uint8_t majorVersion() const { return majorVersion_; }
  std::uint8_t minorVersion() const { return minorVersion_; }

 private:
  friend Result<PackageView> readPackage(ByteSource&, std::string_view);
  PackageView(HeaderStructure signature, HeaderStructure header, std::uint8_t majorVersion,
              std::uint8_t minorVersion)
      : signature_(std::move(signature)),
        header_(std::move(header)),
        majorVersion_(majorVersion),
        minorVersion_(minorVersion) {}

  HeaderStructure signature_;
  HeaderStructure header_;
  std::uint8_t majorVersion_;
  std::uint8_t minorVersion_;
};

}  // namespace pkgpeek::rpm
