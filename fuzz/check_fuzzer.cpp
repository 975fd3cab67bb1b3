// The integrity checks on any input: the bytes as an OpenPGP signature packet, and as a
// package and as a database's header blob (whose digest covers the region its trailer claims)
// whose header digests and signatures are checked when they open. None may read outside its
// bytes, whatever lengths they claim; a packet's facts, when given, are well formed; the list
// of signatures is bounded and begins with the one older readers see.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "check/package_check.h"
#include "check/signature_packet.h"
#include "pkgpeek/rpm/package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto facts = pkgpeek::check::parseSignaturePacket(bytes)) {
    if (facts->algorithm.find('/') == std::string::npos) std::abort();
    if (facts->keyId) {
      for (char c : *facts->keyId) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
      }
    }
  }
  const auto checkOpened = [](const auto& package) {
    if (!package) return;
    const pkgpeek::check::PackageCheck check = pkgpeek::check::checkPackage(*package);
    if (check.signature && check.signature->facts && check.signature->facts->algorithm.empty()) {
      std::abort();
    }
    // The signature older readers see is the first of the list, where there is one.
    if (check.signatures) {
      if (check.signatures->size() > pkgpeek::check::kMostOpenPgpSignatures + 2) std::abort();
      if (check.signature.has_value() == check.signatures->empty()) std::abort();
      if (check.signature &&
          check.signature->facts.has_value() != check.signatures->front().facts.has_value()) {
        std::abort();
      }
    }
  };
  checkOpened(pkgpeek::rpm::openPackage(bytes));
  checkOpened(pkgpeek::rpm::openHeader(bytes));
  return 0;
}
