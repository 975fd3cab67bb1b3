#include "scan/package_line.h"

#include <utility>

#include "batch/defaults.h"
#include "check/check_member.h"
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
      return openedLine(std::move(*fetched), path, sink);
    }
    remote::Error failure = std::move(fetched).error();
    if (failure.kind == remote::ErrorKind::kPackage) {
      return openedLine(std::move(failure.package), path, sink);
    }
    return writeErrorDocumentLine("Could not open package file: " + failure.text, path, sink);
  }
  // pkgpeek's document for an empty path, which names no file.
  if (input.path.empty() && !input.directory) {
    return writePackageDocumentLine(input.path, *localZone_, path, sink);
  }
  return openedLine(worker.openPackage(input), path, sink);
}

Result<DocumentKind> PackageLineFormer::openedLine(Result<rpm::Package, rpm::Error> package,
                                                   std::span<const JsonMember> path,
                                                   JsonSink& sink) {
  if (!check_) return writeOpenedPackageDocumentLine(std::move(package), *localZone_, path, sink);
  check::CheckMembers check;
  return writeOpenedPackageDocumentLine(std::move(package), *localZone_, path, check, sink);
}

Result<DocumentKind> PackageLineFormer::formOutOfMemoryLine(const batch::Input& input,
                                                            JsonSink& sink) {
  const JsonMember path[] = {{"path", JsonValue::text(input.path)}};
  return writeErrorDocumentLine(
      "Could not open package file: " + batch::outOfMemoryError(input.path).text, path, sink);
}

}  // namespace pkgpeek::scan
