// Builds RPM package images byte by byte for tests, fuzzers and benchmarks.
//
// HeaderBuilder makes one header structure: typed entries lay their values out in the store
// (aligned as the format aligns them) and add a record pointing at them; raw records and
// overrides of any field let a test break exactly the byte it is about. PackageBuilder puts
// a lead, the signature section, the header section, padding and a payload together.
// MemorySource serves an image to the reader from memory, in pieces or with errors if asked.
// Truncating an image is image.resize(n) on the built bytes. No GoogleTest needed.
//
//   testkit::PackageBuilder package;
//   package.version(4, 7);
//   package.header().addString(Tag::kName, "name").addIntegers(Tag::kBuildTime, DataType::kInt32,
//   {1}); package.header().record(1).count = 2;           // now its values run past the store auto
//   result = testkit::readImage(package.build());
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/files.h"
#include "pkgpeek/result.h"
#include "pkgpeek/rpm/package.h"
#include "rpm/byte_source.h"

namespace testkit {

using Bytes = std::vector<std::uint8_t>;
using pkgpeek::rpm::DataType;
using pkgpeek::rpm::SignatureTag;
using pkgpeek::rpm::Tag;

// The tag of an entry in either section, by the names of that section.
struct EntryTag {
  EntryTag(Tag tag) : number(static_cast<std::uint32_t>(tag)) {}
  EntryTag(SignatureTag tag) : number(static_cast<std::uint32_t>(tag)) {}
  std::uint32_t number;
};

// The four fields of an index record, as they will be written (big-endian).
struct Record {
  std::uint32_t tag;
  std::uint32_t dataType;
  std::uint32_t offset;
  std::uint32_t count;
};

class HeaderBuilder {
 public:
  // A STRING entry of count 1.
  HeaderBuilder& addString(EntryTag tag, std::string_view text);
  // A STRING, STRING_ARRAY or I18NSTRING entry with one string per text.
  HeaderBuilder& addStrings(EntryTag tag, DataType type, const std::vector<std::string>& texts);
  // A CHAR, INT8, INT16, INT32 or INT64 entry; each value is truncated to the type's width.
  HeaderBuilder& addIntegers(EntryTag tag, DataType type, const std::vector<std::int64_t>& values);
  // A BIN (or CHAR) entry holding these bytes.
  HeaderBuilder& addBytes(EntryTag tag, DataType type, std::span<const std::uint8_t> bytes);
  // A NULL entry at offset 0 (valid only once the store holds at least one byte).
  HeaderBuilder& addNull(EntryTag tag, std::uint32_t count = 0);
  // A record with exactly these fields; nothing goes into the store.
  HeaderBuilder& addRecord(EntryTag tag, std::uint32_t dataType, std::uint32_t offset,
                           std::uint32_t count);
  // Appends bytes to the store as they are and returns their offset.
  std::uint32_t appendStore(std::span<const std::uint8_t> bytes);
  std::uint32_t appendStore(std::string_view bytes);

  // The record at index position i (from 0), to change a field after a typed add.
  Record& record(std::size_t i) { return records_[i]; }
  // Overrides of the header record: any of its 16 bytes (e.g. the magic at 0-2), or the
  // declared index count and store length (by default the real ones).
  HeaderBuilder& headerRecordByte(std::size_t i, std::uint8_t value);
  HeaderBuilder& indexCount(std::uint32_t declared);
  HeaderBuilder& storeLength(std::uint32_t declared);

  std::size_t storeSize() const { return store_.size(); }
  // Header record, index and store; no padding.
  Bytes bytes() const;
  // Appends bytes() to out (cheaper than copying for big structures).
  void appendTo(Bytes& out) const;

 private:
  std::uint32_t appendAligned(std::size_t alignment, std::span<const std::uint8_t> bytes);

  std::vector<Record> records_;
  Bytes store_;
  std::vector<std::pair<std::size_t, std::uint8_t>> recordBytes_;
  std::optional<std::uint32_t> indexCount_;
  std::optional<std::uint32_t> storeLength_;
};

// A valid 96-byte lead: magic ED AB EE DB, then the version numbers, the rest zero.
Bytes lead(std::uint8_t major = 3, std::uint8_t minor = 0);

class PackageBuilder {
 public:
  PackageBuilder& version(std::uint8_t major, std::uint8_t minor);
  // Overrides one of the lead's 96 bytes (e.g. the magic at 0-3).
  PackageBuilder& leadByte(std::size_t i, std::uint8_t value);
  HeaderBuilder& signature() { return signature_; }
  HeaderBuilder& header() { return header_; }
  // How many zero bytes follow each header structure; by default as many as bring its store
  // to a multiple of 8.
  PackageBuilder& signaturePadding(std::size_t bytes);
  PackageBuilder& headerPadding(std::size_t bytes);
  // Bytes after the header section's padding.
  PackageBuilder& payload(Bytes bytes);

  Bytes build() const;

 private:
  Bytes lead_ = lead();
  HeaderBuilder signature_;
  HeaderBuilder header_;
  std::optional<std::size_t> signaturePadding_;
  std::optional<std::size_t> headerPadding_;
  Bytes payload_;
};

// Serves bytes to the reader. Each request returns at most maxPiece bytes (like a pipe fed in
// pieces), and requests can be scripted to fail with an errno.
class MemorySource final : public pkgpeek::rpm::ByteSource {
 public:
  explicit MemorySource(Bytes bytes, std::size_t maxPiece = SIZE_MAX);
  // Request number n (counting every call from 0) fails with this errno instead of reading.
  MemorySource& failRequest(std::size_t n, int error);
  std::size_t requestCount() const { return requests_; }
  std::size_t bytesServed() const { return position_; }

  pkgpeek::rpm::ReadOutcome read(std::uint8_t* buffer, std::size_t size) override;

 private:
  Bytes bytes_;
  std::size_t maxPiece_;
  std::size_t position_ = 0;
  std::size_t requests_ = 0;
  std::vector<std::pair<std::size_t, int>> failures_;
};

// Reads an image through the reader's core, with "image" as the path in messages.
pkgpeek::Result<pkgpeek::rpm::Package, pkgpeek::rpm::Error> readImage(Bytes bytes);

}  // namespace testkit
