// Opening an RPM package: the checked, in-memory Package that a successful open hands over.
//
// An open reads the 96-byte lead and the two header structures that follow it, the
// signature section and the header section, each a 16-byte header record, an index of
// 16-byte records and a store of values, and checks every part as it arrives: the magic
// numbers, the lead's major version (3 or 4), a limit of 32 MiB on each index and store,
// every record's offset, data type (0 to 9) and values against its store, every string's NUL
// byte. The first fault ends the open with an Error. Nothing after the header section is
// read but its padding: the payload is never looked at. Time and memory stay linear in the
// bytes actually read, whatever counts and sizes a file claims, so untrusted files are safe
// to open.
//
//   auto package = pkgpeek::rpm::openPackage("hello-2.12-1.x86_64.rpm");
//   if (!package) return fail(package.error().text);   // .error().kind says which kind
//   for (pkgpeek::rpm::IndexEntry entry : package->header()) { ... }
//
// A Package owns the bytes it read; the IndexEntry values, strings and bytes that it hands
// out are views into them, valid (across moves of the Package) while the Package lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "pkgpeek/export.h"
#include "pkgpeek/result.h"
#include "pkgpeek/rpm/error.h"
#include "pkgpeek/rpm/tag.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

class Package;
namespace detail {
struct PackageParts;
struct PackageAccess;
}  // namespace detail

// Opens the package file at path: takes the status of the path (following symbolic links),
// opens it read-only and reads the package with one read request per part. The file is
// closed before the call returns. Failures of those calls are kSystem errors whose text reads
// "stat <path>: <reason>", "open <path>: <reason>" or "read <path>: <reason>", the path as
// given and the reason a lower-case description of the errno ("no such file or directory").
// Any file that can be opened for reading may be named: a named pipe, a device, standard
// input as /dev/stdin; a read that returns fewer bytes than a part needs is a short read.
// A program that opens many packages gives each thread a Reader (pkgpeek/rpm/reader.h).
PKGPEEK_RPM_EXPORT Result<Package, Error> openPackage(std::string_view path);

// Opens a package from bytes already in memory, with the same checks and texts as a regular
// file of these bytes. The bytes are copied: the Package does not refer to them afterwards.
// name stands for the bytes in texts that name a file ("read <name>: cannot allocate
// memory").
PKGPEEK_RPM_EXPORT Result<Package, Error> openPackage(std::span<const std::uint8_t> bytes,
                                                      std::string_view name = "(memory)");

// Opens one header structure as an installed-package database stores it (a "header blob":
// the index count and the store length, big-endian, then the index and the store, with no
// lead, no signature section and no header record), with the checks, limits and texts of a
// file's header section. Those texts lack the lead's " (vM.m)", as there is no lead; a blob
// that goes on after its store is kMalformed ("header blob has bytes after its store"). The
// Package's signature section is empty and its lead version 0.0, and its metadata is the
// metadata of a package file holding that header section. The bytes are copied.
PKGPEEK_RPM_EXPORT Result<Package, Error> openHeader(std::span<const std::uint8_t> blob,
                                                     std::string_view name = "(memory)");

// The format's data types, by their numbers.
enum class DataType : std::uint32_t {
  kNull = 0,         // no values, whatever the count
  kChar = 1,         // unsigned 8-bit values
  kInt8 = 2,         // signed 8-bit values
  kInt16 = 3,        // signed 16-bit values, big-endian in the store
  kInt32 = 4,        // signed 32-bit values, big-endian in the store
  kInt64 = 5,        // signed 64-bit values, big-endian in the store
  kString = 6,       // count strings (usually one), each ended by a NUL byte
  kBin = 7,          // count bytes
  kStringArray = 8,  // count strings
  kI18nString = 9,   // count strings, one per locale of the header's I18N table
};

// Bytes per value in the store: 1 for CHAR, INT8 and BIN, 2, 4 and 8 for INT16, INT32 and
// INT64; 0 for NULL and the string types, whose values have no fixed width.
PKGPEEK_RPM_EXPORT std::size_t valueWidth(DataType type);

// The strings of a string entry, one by one, each without its NUL byte, in store order.
// Default-constructed, it holds no strings.
class PKGPEEK_RPM_EXPORT StringRange {
 public:
  // A forward iterator over the strings; each step finds the next string's NUL byte.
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
    PKGPEEK_RPM_HIDDEN Iterator(const char* start, const char* end, std::uint32_t remaining);

    std::string_view current_;
    const char* end_ = nullptr;
    std::uint32_t remaining_ = 0;
  };

  // No strings.
  StringRange() = default;

  Iterator begin() const;
  Iterator end() const { return Iterator(); }
  // How many strings there are (the entry's count).
  std::uint32_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The first string; only when !empty().
  std::string_view front() const { return *begin(); }
  // The strings as stored: each followed by its NUL byte, so exactly size() NUL bytes. Finding
  // the end takes time linear in these bytes.
  std::string_view packed() const;

 private:
  friend class IndexEntry;
  StringRange(const char* start, const char* end, std::uint32_t count)
      : start_(start), end_(end), count_(count) {}

  const char* start_ = nullptr;
  const char* end_ = nullptr;  // the end of the store, past the last NUL byte
  std::uint32_t count_ = 0;
};

// One index entry of a header structure: its tag, data type and count, and its values in the
// store. A small value that borrows from its Package.
class PKGPEEK_RPM_EXPORT IndexEntry {
 public:
  // What the entry holds (any number; the standard ones have names in Tag).
  Tag tag() const { return tag_; }
  // The same number by the signature section's names, for entries of that section.
  SignatureTag signatureTag() const { return static_cast<SignatureTag>(tag_); }
  // The data type, 0 to 9: the open rejects any other.
  DataType dataType() const { return dataType_; }
  // How many values the index declares; a NULL entry holds none whatever its count.
  std::uint32_t count() const { return count_; }

  // The i-th value of a CHAR (0 to 255), INT8, INT16, INT32 or INT64 entry (signed, read
  // big-endian from the store) or of a BIN entry (0 to 255). 0 when i >= count() or for any
  // other data type.
  std::int64_t integerAt(std::uint32_t i) const;

  // The stored bytes of a CHAR, INT8 or BIN entry (count bytes) or of an INT16, INT32 or
  // INT64 entry (count values, big-endian, at whatever alignment the file put them). Empty
  // for NULL and the string types.
  std::span<const std::uint8_t> bytes() const;

  // STRING, STRING_ARRAY and I18NSTRING entries: exactly count() strings. Empty for any other
  // data type.
  StringRange strings() const;

  // Whether the data type is STRING, STRING_ARRAY or I18NSTRING.
  bool isStringType() const;

 private:
  friend struct detail::PackageAccess;
  IndexEntry(Tag tag, DataType dataType, std::uint32_t offset, std::uint32_t count,
             const std::uint8_t* store, std::uint32_t storeLength)
      : tag_(tag),
        dataType_(dataType),
        offset_(offset),
        count_(count),
        storeLength_(storeLength),
        store_(store) {}

  Tag tag_;
  DataType dataType_;
  std::uint32_t offset_;
  std::uint32_t count_;
  std::uint32_t storeLength_;
  const std::uint8_t* store_;
};

// A header structure: its index entries in the order of its index, which need not be sorted
// by tag; a tag may occur more than once.
class PKGPEEK_RPM_EXPORT HeaderStructure {
 public:
  // A forward iterator over the entries in index order.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = IndexEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const IndexEntry*;
    using reference = IndexEntry;

    Iterator() = default;
    IndexEntry operator*() const;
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

  // A structure lives inside its Package and is used through Package's references.
  HeaderStructure(const HeaderStructure&) = delete;
  HeaderStructure& operator=(const HeaderStructure&) = delete;
  HeaderStructure(HeaderStructure&&) noexcept = default;
  HeaderStructure& operator=(HeaderStructure&&) noexcept = default;

  // How many entries the index holds.
  std::size_t entryCount() const { return entryCount_; }
  // The entry at index position i (from 0); nullopt when i >= entryCount().
  std::optional<IndexEntry> entry(std::size_t i) const;
  // The first entry in index order with this tag, if any.
  std::optional<IndexEntry> findFirst(Tag tag) const;
  // The same in the signature section, by the names of its tags.
  std::optional<IndexEntry> findFirst(SignatureTag tag) const {
    return findFirst(static_cast<Tag>(tag));
  }

  // The entries in index order: for (pkgpeek::rpm::IndexEntry entry : structure) ...
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, entryCount_); }

  // The store's length in bytes, as the header record gives it.
  std::uint32_t storeLength() const { return storeLength_; }

  // The index as read: entryCount() records of 16 bytes, in file order.
  std::span<const std::uint8_t> indexBytes() const { return {index_, entryCount_ * 16}; }
  // The store as read, without the padding that follows it in a file.
  std::span<const std::uint8_t> storeBytes() const { return {store_, storeLength_}; }

 private:
  friend struct detail::PackageAccess;
  friend struct detail::PackageParts;
  HeaderStructure(const std::uint8_t* index, std::size_t entryCount, const std::uint8_t* store,
                  std::uint32_t storeLength)
      : index_(index), entryCount_(entryCount), store_(store), storeLength_(storeLength) {}

  // The entry at position i, which must be below entryCount().
  PKGPEEK_RPM_HIDDEN IndexEntry entryAt(std::size_t i) const;

  const std::uint8_t* index_;
  std::size_t entryCount_;
  const std::uint8_t* store_;
  std::uint32_t storeLength_;
};

// A package as a successful open hands it over: the lead's version numbers and both header
// structures. Only an open makes one. Move-only; it owns the index and store bytes of
// both structures, about the bytes that were read. It is one pointer to its parts, so that
// what it holds can change without changing its size.
class PKGPEEK_RPM_EXPORT Package {
 public:
  // Moves keep every structure reference, iterator, entry, string and byte view valid: they
  // point into memory that moves along. A moved-from Package may only be assigned to or
  // destroyed.
  Package(Package&& other) noexcept;
  Package& operator=(Package&& other) noexcept;
  ~Package();

  // The signature section (its digests and signatures are not verified).
  const HeaderStructure& signature() const;
  // The header section, where a package's metadata lives.
  const HeaderStructure& header() const;
  // The lead's version numbers: major is 3 or 4, minor anything; 0.0 for a header blob.
  std::uint8_t majorVersion() const;
  std::uint8_t minorVersion() const;
  // The header section's 16-byte header record as read: its magic, version and reserved bytes,
  // index count and store length. Empty for a header blob, which has none. The record, then
  // header().indexBytes() and header().storeBytes(), are the bytes that the signature
  // section's header digests cover.
  std::span<const std::uint8_t> headerRecord() const;

 private:
  friend struct detail::PackageAccess;
  PKGPEEK_RPM_HIDDEN explicit Package(std::unique_ptr<detail::PackageParts> parts);

  std::unique_ptr<detail::PackageParts> parts_;
};

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
