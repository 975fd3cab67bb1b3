/*
 * Entries pass through two lists: the add methods put value bytes into the store and a matching
 * record into the index, and nothing is serialised until appendTo writes header record, index and
 * store in that order. Overrides are only remembered, then applied while writing, so the real
 * contents stay intact underneath. PackageBuilder::build chains two such structures behind the
 * lead and adds padding and payload. readImage wraps finished bytes in a MemorySource and runs the
 * package reader on it.
 */
#include "kit/rpm_image_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "rpm/package_reader.h"

namespace testkit {

namespace {

// Keeps only the low bytes that fit the width: -1 at width 2 is written as ff ff, and 1 at width 4
// as 00 00 00 01.
void appendBigEndian(Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Goes by the real store size, not by a length declared through storeLength(): 13 bytes get 3 of
// padding, 16 get none.
std::size_t defaultPadding(const HeaderBuilder& structure) {
  return (8 - structure.storeSize() % 8) % 8;
}

}  // namespace

// The zeros come before the returned offset: with 5 bytes in the store and alignment 4, three
// zeros are added and the values start at 8. The alignment must not be 0.
std::uint32_t HeaderBuilder::appendAligned(std::size_t alignment,
                                           std::span<const std::uint8_t> bytes) {
  while (store_.size() % alignment != 0) store_.push_back(0);
  return appendStore(bytes);
}

std::uint32_t HeaderBuilder::appendStore(std::span<const std::uint8_t> bytes) {
  const auto offset = static_cast<std::uint32_t>(store_.size());
  store_.insert(store_.end(), bytes.begin(), bytes.end());
  return offset;
}

std::uint32_t HeaderBuilder::appendStore(std::string_view bytes) {
  return appendStore(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

HeaderBuilder& HeaderBuilder::addString(EntryTag tag, std::string_view text) {
  return addStrings(tag, DataType::kString, {std::string(text)});
}

HeaderBuilder& HeaderBuilder::addStrings(EntryTag tag, DataType type,
                                         const std::vector<std::string>& texts) {
  Bytes packed;
  // Each text is closed by a zero byte, and the record counts texts, not bytes: "a" and "bc" take
  // 5 bytes with count 2.
  for (const std::string& text : texts) {
    packed.insert(packed.end(), text.begin(), text.end());
    packed.push_back(0);
  }
  const std::uint32_t offset = appendStore(packed);
  return addRecord(tag, static_cast<std::uint32_t>(type), offset,
                   static_cast<std::uint32_t>(texts.size()));
}

HeaderBuilder& HeaderBuilder::addIntegers(EntryTag tag, DataType type,
                                          const std::vector<std::int64_t>& values) {
  // At least 1, since a width of 0 would make appendAligned take a remainder by zero.
  const std::size_t width = std::max<std::size_t>(pkgpeek::rpm::valueWidth(type), 1);
  Bytes packed;
  for (std::int64_t value : values)
    appendBigEndian(packed, static_cast<std::uint64_t>(value), width);
  const std::uint32_t offset = appendAligned(width, packed);
  return addRecord(tag, static_cast<std::uint32_t>(type), offset,
                   static_cast<std::uint32_t>(values.size()));
}

HeaderBuilder& HeaderBuilder::addBytes(EntryTag tag, DataType type,
                                       std::span<const std::uint8_t> bytes) {
  const std::uint32_t offset = appendStore(bytes);
  return addRecord(tag, static_cast<std::uint32_t>(type), offset,
                   static_cast<std::uint32_t>(bytes.size()));
}

HeaderBuilder& HeaderBuilder::addNull(EntryTag tag, std::uint32_t count) {
  return addRecord(tag, static_cast<std::uint32_t>(DataType::kNull), 0, count);
}

// Checks nothing against the store, so a record may point past its end or overlap another entry's
// data.
HeaderBuilder& HeaderBuilder::addRecord(EntryTag tag, std::uint32_t dataType, std::uint32_t offset,
                                        std::uint32_t count) {
  records_.push_back({tag.number, dataType, offset, count});
  return *this;
}

// Kept until appendTo, where i is an offset from the structure's first byte and must be below 16.
// If a byte is set twice, the later value wins.
HeaderBuilder& HeaderBuilder::headerRecordByte(std::size_t i, std::uint8_t value) {
  recordBytes_.emplace_back(i, value);
  return *this;
}

// Changes only the number written in the header record; the index still holds every record added.
HeaderBuilder& HeaderBuilder::indexCount(std::uint32_t declared) {
  indexCount_ = declared;
  return *this;
}

HeaderBuilder& HeaderBuilder::storeLength(std::uint32_t declared) {
  storeLength_ = declared;
  return *this;
}

void HeaderBuilder::appendTo(Bytes& out) const {
  // The output may already hold a lead or another section, so overrides are placed relative to
  // this point.
  const std::size_t start = out.size();
  out.insert(out.end(), {0x8E, 0xAD, 0xE8, 0x01, 0, 0, 0, 0});
  appendBigEndian(out, indexCount_.value_or(static_cast<std::uint32_t>(records_.size())), 4);
  appendBigEndian(out, storeLength_.value_or(static_cast<std::uint32_t>(store_.size())), 4);
  // Comes after the two counts, so single bytes of those can be overridden too, and before the
  // index, while the output ends with the header record.
  for (const auto& [i, value] : recordBytes_) out[start + i] = value;
  // Makes room for index and store at once, sparing repeated reallocation while the records are
  // written.
  out.reserve(out.size() + records_.size() * 16 + store_.size());
  for (const Record& record : records_) {
    appendBigEndian(out, record.tag, 4);
    appendBigEndian(out, record.dataType, 4);
    appendBigEndian(out, record.offset, 4);
    appendBigEndian(out, record.count, 4);
  }
  out.insert(out.end(), store_.begin(), store_.end());
}

Bytes HeaderBuilder::bytes() const {
  Bytes out;
  appendTo(out);
  return out;
}

Bytes lead(std::uint8_t major, std::uint8_t minor) {
  Bytes bytes(96, 0);
  bytes[0] = 0xED;
  bytes[1] = 0xAB;
  bytes[2] = 0xEE;
  bytes[3] = 0xDB;
  bytes[4] = major;
  bytes[5] = minor;
  return bytes;
}

PackageBuilder& PackageBuilder::version(std::uint8_t major, std::uint8_t minor) {
  lead_[4] = major;
  lead_[5] = minor;
  return *this;
}

PackageBuilder& PackageBuilder::leadByte(std::size_t i, std::uint8_t value) {
  // at() throws std::out_of_range for an index beyond the lead.
  lead_.at(i) = value;
  return *this;
}

PackageBuilder& PackageBuilder::signaturePadding(std::size_t bytes) {
  signaturePadding_ = bytes;
  return *this;
}

PackageBuilder& PackageBuilder::headerPadding(std::size_t bytes) {
  headerPadding_ = bytes;
  return *this;
}

PackageBuilder& PackageBuilder::payload(Bytes bytes) {
  payload_ = std::move(bytes);
  return *this;
}

// Leaves the builder unchanged, so a test can build, alter one field and build again.
Bytes PackageBuilder::build() const {
  Bytes out = lead_;
  signature_.appendTo(out);
  // An explicit padding, even 0, replaces the computed one, which lets the next structure start
  // off its 8-byte boundary.
  out.resize(out.size() + signaturePadding_.value_or(defaultPadding(signature_)), 0);
  header_.appendTo(out);
  out.resize(out.size() + headerPadding_.value_or(defaultPadding(header_)), 0);
  out.insert(out.end(), payload_.begin(), payload_.end());
  return out;
}

MemorySource::MemorySource(Bytes bytes, std::size_t maxPiece)
    : bytes_(std::move(bytes)), maxPiece_(maxPiece == 0 ? 1 : maxPiece) {}

MemorySource& MemorySource::failRequest(std::size_t n, int error) {
  failures_.emplace_back(n, error);
  return *this;
}

pkgpeek::rpm::ReadOutcome MemorySource::read(std::uint8_t* buffer, std::size_t size) {
  // Failed requests are counted too, so a retry gets the next number. A failure leaves the
  // position alone, and the retry can therefore deliver the same bytes. If one number is scripted
  // twice, the first error applies.
  const std::size_t request = requests_++;
  for (const auto& [n, error] : failures_) {
    if (n == request) return {0, error};
  }
  // The smallest of what is asked for, the piece limit and what is left: with 10 bytes, pieces of
  // 4 and a large buffer, the reads return 4, 4, 2 and then 0.
  std::size_t piece = std::min({size, maxPiece_, bytes_.size() - position_});
  // Skipped for an empty piece, since memcpy must not be given a null pointer even for size 0, and
  // an empty vector's data() may be null.
  if (piece > 0) std::memcpy(buffer, bytes_.data() + position_, piece);
  position_ += piece;
  return {piece, 0};
}

pkgpeek::Result<pkgpeek::rpm::Package, pkgpeek::rpm::Error> readImage(Bytes bytes) {
  // Uses the default piece size and no scripted failures. Tests of short reads or errors need a
  // MemorySource of their own.
  MemorySource source(std::move(bytes));
  return pkgpeek::rpm::readPackage(source, "image");
}

}  // namespace testkit
