#include "check/package_check.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_cursor.h"
#include "check/base64_text.h"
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

// The signature of a legacy tag (268 or 267): one BIN packet; nullopt without the tag.
std::optional<Signature> legacySignature(const rpm::HeaderStructure& entries, SignatureTag tag) {
  const std::optional<rpm::IndexEntry> entry = entries.findFirst(tag);
  if (!entry) return std::nullopt;
  if (entry->dataType() != rpm::DataType::kBin) return Signature{};
  return Signature{parseSignaturePacket(entry->bytes())};
}

// Whether an OPENPGP entry's strings are read one by one; else the entry is one signature
// that cannot be parsed.
bool readableOpenPgp(const rpm::IndexEntry& entry) {
  return entry.isStringType() && entry.count() <= kMostOpenPgpSignatures;
}

// The signature of one OPENPGP string: a packet in base64, decoded into packet.
Signature openPgpSignature(std::string_view text, std::vector<std::uint8_t>& packet) {
  if (!decodeBase64(text, packet)) return Signature{};
  return Signature{parseSignaturePacket(packet)};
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
  struct Stored {
    digest::Algorithm algorithm;
    std::optional<rpm::IndexEntry> entry;
  };
  std::array<Stored, 2> stored = {
      Stored{digest::Algorithm::kSha256, signature.findFirst(SignatureTag::kSha256Header)},
      Stored{digest::Algorithm::kSha3x256, signature.findFirst(kSha3HeaderTag)}};
  if (!stored[0].entry && !stored[1].entry) {
    stored[0] = {digest::Algorithm::kSha1, signature.findFirst(SignatureTag::kSha1Header)};
  }
  if (!stored[0].entry && !stored[1].entry) return HeaderDigest::kAbsent;
  std::array<std::uint8_t, kRecordBytes> regionRecord{};
  std::optional<DigestedBytes> covered = DigestedBytes{
      package.headerRecord(), package.header().indexBytes(), package.header().storeBytes()};
  if (isHeaderBlob(package)) covered = immutableRegion(package.header(), regionRecord);
  for (const Stored& digest : stored) {
    if (!digest.entry) continue;
    if (!covered || digest.entry->dataType() != rpm::DataType::kString ||
        digest.entry->count() == 0) {
      return HeaderDigest::kMismatch;
    }
    digest::Hasher hasher(digest.algorithm);
    hasher.update(covered->record);
    hasher.update(covered->index);
    hasher.update(covered->store);
    if (!equalIgnoringCase(digest.entry->strings().front(), hasher.finishHex())) {
      return HeaderDigest::kMismatch;
    }
  }
  return HeaderDigest::kOk;
}

std::optional<Signature> readSignature(const rpm::Package& package) {
  const rpm::HeaderStructure& entries = signatureEntries(package);
  for (const SignatureTag tag : {SignatureTag::kRsaHeader, SignatureTag::kDsaHeader}) {
    if (std::optional<Signature> signature = legacySignature(entries, tag)) return signature;
  }
  const std::optional<rpm::IndexEntry> openPgp = entries.findFirst(kOpenPgpTag);
  if (!openPgp) return std::nullopt;
  if (!readableOpenPgp(*openPgp)) return Signature{};
  if (openPgp->count() == 0) return std::nullopt;
  std::vector<std::uint8_t> packet;
  return openPgpSignature(openPgp->strings().front(), packet);
}

std::optional<std::vector<Signature>> readSignatures(const rpm::Package& package) {
  const rpm::HeaderStructure& entries = signatureEntries(package);
  const std::optional<rpm::IndexEntry> openPgp = entries.findFirst(kOpenPgpTag);
  if (!openPgp) return std::nullopt;
  const bool readable = readableOpenPgp(*openPgp);
  std::vector<Signature> signatures;
  signatures.reserve(std::size_t{2} + (readable ? openPgp->count() : 1));
  for (const SignatureTag tag : {SignatureTag::kRsaHeader, SignatureTag::kDsaHeader}) {
    if (std::optional<Signature> signature = legacySignature(entries, tag)) {
      signatures.push_back(std::move(*signature));
    }
  }
  if (!readable) {
    signatures.emplace_back();
    return signatures;
  }
  std::vector<std::uint8_t> packet;
  for (const std::string_view text : openPgp->strings()) {
    signatures.push_back(openPgpSignature(text, packet));
  }
  return signatures;
}

PackageCheck checkPackage(const rpm::Package& package) {
  PackageCheck check{checkHeaderDigest(package), std::nullopt, readSignatures(package)};
  // The first of every signature is the one older readers see.
  if (!check.signatures) {
    check.signature = readSignature(package);
  } else if (!check.signatures->empty()) {
    check.signature = check.signatures->front();
  }
  return check;
}

}  // namespace pkgpeek::check
