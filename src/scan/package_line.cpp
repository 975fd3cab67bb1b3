#include "scan/package_line.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>

#include "base/system_error_text.h"
#include "pkgpeek/rpm/package.h"

namespace pkgpeek::scan {

namespace {

// Each thread's memory to read packages ahead into: the lead and header structures of most
// packages fit, so that a regular file takes one read; a larger header reads its remainder
// straight into its own buffers, which the budget pays for. A fixed 16 KiB per thread, like
// its stack, outside the budget.
std::span<std::uint8_t> readAhead() {
  thread_local std::array<std::uint8_t, 16384> buffer;
  return buffer;
}

}  // namespace

Result<DocumentKind> PackageLineFormer::formLine(const ScanInput& input, JsonSink& sink,
                                                 rpm::MemoryGate& gate) {
  const JsonMember path[] = {{"path", JsonValue::text(input.path)}};
  if (!input.listingFailure.empty()) {
    return writeErrorDocumentLine(input.listingFailure, path, sink);
  }
  if (input.directory) {
    return writeOpenedPackageDocumentLine(
        rpm::openPackageAt(input.directory->fd(), input.entryName(), input.path, gate, readAhead()),
        localZone_, path, sink);
  }
  // pkgpeek's document for an empty path, which names no file.
  if (input.path.empty()) return writePackageDocumentLine(input.path, localZone_, path, sink);
  return writeOpenedPackageDocumentLine(rpm::openPackage(input.path, gate, readAhead()), localZone_,
                                        path, sink);
}

Result<DocumentKind> PackageLineFormer::formOutOfMemoryLine(const ScanInput& input,
                                                            JsonSink& sink) {
  const JsonMember path[] = {{"path", JsonValue::text(input.path)}};
  return writeErrorDocumentLine(
      "Could not open package file: " + systemErrorText("read", input.path, ENOMEM), path, sink);
}

}  // namespace pkgpeek::scan
