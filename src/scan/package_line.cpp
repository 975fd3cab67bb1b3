#include "scan/package_line.h"

#include "pkgpeek/rpm/package.h"

namespace pkgpeek::scan {

Result<DocumentKind> PackageLineFormer::formLine(const ScanInput& input, JsonSink& sink) {
  const JsonMember path[] = {{"path", JsonValue::text(input.path)}};
  if (!input.listingFailure.empty()) {
    return writeErrorDocumentLine(input.listingFailure, path, sink);
  }
  if (input.directory) {
    return writeOpenedPackageDocumentLine(
        rpm::openPackageAt(input.directory->fd(), input.entryName(), input.path), localZone_, path,
        sink);
  }
  return writePackageDocumentLine(input.path, localZone_, path, sink);
}

}  // namespace pkgpeek::scan
