#include "check/package_check.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/byte_cursor.h"
#include "digest/digest.h"

namespace pkgpeek::check {
namespace {

using rpm::SignatureTag;

constexpr std::size_t kRecordBytes = 16;

// A database's header blob has no header record and no signature section: rpm keeps the
// package's digests and signatures as entries of the header itself.
bool isHeaderBlob(const rpm::Package& package) {
  return package.headerRecord().empty();
}

// Where the digests and signatures of the package are kept.
const rpm::HeaderStructure& signatureEntries(const rpm::Package& package) {
  return isHeaderBlob(package) ? package.header() : package.signature();
}

// The bytes a header digest covers: a header record, then index records, then store bytes.
struct DigestedBytes {
  std::span<const std::uint8_t> record;
  std::span<const std::uint8_t> index;
  std::span<const std::uint8_t> store;
};

// A header blob's immutable region as the package file held it, before rpm added its
// install-time entries: the usual header record with the region's entry count and data
// length, the region's index records (the first ones) and its data (the store's start). The
// region is told by its entry at index position 0 (tag 63, BIN, 16 bytes), whose value is a
// trailer record whose offset is minus the region's index bytes; the data ends after that
// trailer. nullopt when the blob has no such region or its trailer points outside the index.
std::optional<DigestedBytes> immutableRegion(const rpm::HeaderStructure& header,
                                             std::array<std::uint8_t, kRecordBytes>& record) {
  const std::optional<rpm::IndexEntry> region = header.entry(0);
  if (!region || region->tag() != rpm::Tag::kHeaderImmutable ||
      region->dataType() != rpm::DataType::kBin || region->count() != kRecordBytes) {
    return std::nullopt;
  }
  // The open checked that the region's 16 bytes lie inside the store.
  ByteCursor entry(header.indexBytes().first(kRecordBytes));
  entry.skip(8);
  const std::uint64_t dataLength = std::uint64_t{entry.readU32()} + kRecordBytes;
  ByteCursor trailer(region->bytes());
  trailer.skip(8);
  // Minus the region's index bytes, as a 32-bit signed number.
  const std::int64_t indexLength = -std::int64_t{trailer.readI32()};
  if (!entry.ok() || !trailer.ok() || indexLength <= 0 ||
      static_cast<std::uint64_t>(indexLength) % kRecordBytes != 0 ||
      static_cast<std::uint64_t>(indexLength) > header.indexBytes().size() ||
      dataLength > header.storeBytes().size()) {
    return std::nullopt;
  }
  const auto indexBytes = static_cast<std::size_t>(indexLength);
  const auto dataBytes = static_cast<std::size_t>(dataLength);
  const auto putBigEndian32 = [&record](std::size_t at, std::uint64_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
      record[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
  };
  record = {0x8e, 0xad, 0xe8, 0x01, 0, 0, 0, 0};
  putBigEndian32(8, indexBytes / kRecordBytes);
  putBigEndian32(12, dataBytes);
  return DigestedBytes{record, header.indexBytes().first(indexBytes),
                       header.storeBytes().first(dataBytes)};
}

bool equalIgnoringCase(std::string_view stored, std::string_view computed) {
  if (stored.size() != computed.size()) return false;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    char c = stored[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (c != computed[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view headerDigestText(HeaderDigest digest) {
  switch (digest) {
    case HeaderDigest::kOk:
      return "ok";
    case HeaderDigest::kMismatch:
      return "mismatch";
    case HeaderDigest::kAbsent:
      break;
  }
  return "absent";
}

HeaderDigest checkHeaderDigest(const rpm::Package& package) {
  const rpm::HeaderStructure& signature = signatureEntries(package);
  digest::Algorithm algorithm = digest::Algorithm::kSha256;
  std::optional<rpm::IndexEntry> stored = signature.findFirst(SignatureTag::kSha256Header);
  if (!stored) {
    algorithm = digest::Algorithm::kSha1;
    stored = signature.findFirst(SignatureTag::kSha1Header);
  }
  if (!stored) return HeaderDigest::kAbsent;
  if (stored->dataType() != rpm::DataType::kString || stored->count() == 0) {
    return HeaderDigest::kMismatch;
  }
  std::array<std::uint8_t, kRecordBytes> regionRecord{};
  std::optional<DigestedBytes> covered = DigestedBytes{
      package.headerRecord(), package.header().indexBytes(), package.header().storeBytes()};
  if (isHeaderBlob(package)) covered = immutableRegion(package.header(), regionRecord);
  if (!covered) return HeaderDigest::kMismatch;
  digest::Hasher hasher(algorithm);
  hasher.update(covered->record);
  hasher.update(covered->index);
  hasher.update(covered->store);
  const std::string computed = hasher.finishHex();
  return equalIgnoringCase(stored->strings().front(), computed) ? HeaderDigest::kOk
                                                                : HeaderDigest::kMismatch;
}

std::optional<Signature> readSignature(const rpm::Package& package) {
  const rpm::HeaderStructure& signature = signatureEntries(package);
  std::optional<rpm::IndexEntry> entry = signature.findFirst(SignatureTag::kRsaHeader);
  if (!entry) entry = signature.findFirst(SignatureTag::kDsaHeader);
  if (!entry) return std::nullopt;
  if (entry->dataType() != rpm::DataType::kBin) return Signature{};
  return Signature{parseSignaturePacket(entry->bytes())};
}

PackageCheck checkPackage(const rpm::Package& package) {
  return PackageCheck{checkHeaderDigest(package), readSignature(package)};
}

}  // namespace pkgpeek::check
