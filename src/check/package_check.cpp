#include "check/package_check.h"

#include <string>

#include "digest/digest.h"

namespace pkgpeek::check {
namespace {

using rpm::SignatureTag;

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
  const rpm::HeaderStructure& signature = package.signature();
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
  digest::Hasher hasher(algorithm);
  hasher.update(package.headerRecord());
  hasher.update(package.header().indexBytes());
  hasher.update(package.header().storeBytes());
  const std::string computed = hasher.finishHex();
  return equalIgnoringCase(stored->strings().front(), computed) ? HeaderDigest::kOk
                                                                : HeaderDigest::kMismatch;
}

std::optional<Signature> readSignature(const rpm::Package& package) {
  const rpm::HeaderStructure& signature = package.signature();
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
