#include "scan/package_line.h"

#include <cerrno>

#include "base/system_error_text.h"
#include "pkgpeek/rpm/package.h"

namespace pkgpeek::scan {

Result<DocumentKind> PackageLineFormer::formLine(const ScanInput& input, JsonSink& sink,
                                                 rpm::MemoryGate& gate) {
  const JsonMember path[] = {{"path", JsonValue::text(input.path)}};
  if (!input.listingFailure.empty()) {
    return writeErrorDocumentLine(input.listingFailure, path, sink);
  }
  if (input.directory) {
    return writeOpenedPackageDocumentLine(
        rpm::openPackageAt(input.directory->fd(), input.entryName(), input.path, gate), localZone_,
        path, sink);
  }
  return writePackageDocumentLine(input.path, localZone_, path, sink, &gate);
}

Result<DocumentKind> PackageLineFormer::formOutOfMemoryLine(const ScanInput& input,
                                                            JsonSink& sink) {
  const JsonMember path[] = {{"path", JsonValue::text(input.path)}};
  return writeErrorDocumentLine(
      "Could not open package file: " + systemErrorText("read", input.path, ENOMEM), path, sink);
}

}  // namespace pkgpeek::scan
