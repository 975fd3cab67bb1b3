#include "scan/package_line.h"

#include <cerrno>
#include <cstdint>
#include <span>

#include "base/system_error_text.h"
#include "pkgpeek/rpm/reader.h"

namespace pkgpeek::scan {

Result<DocumentKind> PackageLineFormer::formLine(const ScanInput& input, JsonSink& sink,
                                                 rpm::MemoryGate& gate) {
  const JsonMember path[] = {{"path", JsonValue::text(input.path)}};
  if (!input.listingFailure.empty()) {
    return writeErrorDocumentLine(input.listingFailure, path, sink);
  }
  // pkgpeek's document for an empty path, which names no file.
  if (!input.directory && input.path.empty()) {
    return writePackageDocumentLine(input.path, localZone_, path, sink);
  }
  // The lead and header structures of most packages fit in what is read ahead, so that a
  // regular file takes one read; a larger header reads its remainder straight into its own
  // buffers, which the budget pays for.
  rpm::Reader reader({.gate = &gate,
                      .readAheadBytes = kReadAheadBytes,
                      .refuseNonRegular = input.directory != nullptr});
  return writeOpenedPackageDocumentLine(
      input.directory ? reader.openAt(input.directory->fd(), input.entryName(), input.path)
                      : reader.open(input.path),
      localZone_, path, sink);
}

Result<DocumentKind> PackageLineFormer::formOutOfMemoryLine(const ScanInput& input,
                                                            JsonSink& sink) {
  const JsonMember path[] = {{"path", JsonValue::text(input.path)}};
  return writeErrorDocumentLine(
      "Could not open package file: " + systemErrorText("read", input.path, ENOMEM), path, sink);
}

}  // namespace pkgpeek::scan
