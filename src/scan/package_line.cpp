#include "scan/package_line.h"

#include <utility>

#include "batch/defaults.h"
#include "pkgpeek/remote.h"
#include "pkgpeek/rpm/package.h"

namespace pkgpeek::scan {

Result<DocumentKind> PackageLineFormer::formLine(const batch::Input& input, JsonSink& sink,
                                                 batch::Worker& worker) {
  const JsonMember path[] = {{"path", JsonValue::text(input.path)}};
  if (input.listingFailure) {
    return writeErrorDocumentLine(input.listingFailure->text, path, sink);
  }
  if (input.remote) {
    Result<rpm::Package, remote::Error> fetched = worker.fetchPackage(input);
    if (fetched) {
      return writeOpenedPackageDocumentLine(std::move(*fetched), *localZone_, path, sink, options_);
    }
    remote::Error failure = std::move(fetched).error();
    if (failure.kind == remote::ErrorKind::kPackage) {
      return writeOpenedPackageDocumentLine(std::move(failure.package), *localZone_, path, sink,
                                            options_);
    }
    return writeErrorDocumentLine("Could not open package file: " + failure.text, path, sink);
  }
  if (input.record) {
    return writeOpenedPackageDocumentLine(*input.record, *localZone_, path, sink, options_);
  }
  // pkgpeek's document for an empty path, which names no file.
  if (input.path.empty() && !input.directory) {
    return writePackageDocumentLine(input.path, *localZone_, path, sink);
  }
  return writeOpenedPackageDocumentLine(worker.openPackage(input), *localZone_, path, sink,
                                        options_);
}

Result<DocumentKind> PackageLineFormer::formOutOfMemoryLine(const batch::Input& input,
                                                            JsonSink& sink) {
  const JsonMember path[] = {{"path", JsonValue::text(input.path)}};
  return writeErrorDocumentLine(
      "Could not open package file: " + batch::outOfMemoryError(input.path).text, path, sink);
}

}  // namespace pkgpeek::scan
