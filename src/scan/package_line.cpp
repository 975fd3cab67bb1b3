/*
 * Turns one input into one JSON document line, written to the sink. formLine settles where the
 * package comes from, in a fixed order: a listing failure, a remote fetch, a record already at
 * hand, an empty path, then a file the worker opens. Packages, and the package errors met in
 * opening them, go through openedLine, which adds the check members when check_ is set; other
 * failures become plain error documents.
 */
#include "scan/package_line.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/defaults.h"
#include "check/check_member.h"
#include "pkgpeek/remote.h"
#include "pkgpeek/rpm/package.h"
#include "repo/comparison.h"

namespace pkgpeek::scan {

Result<DocumentKind> PackageLineFormer::formLine(const batch::Input& input, JsonSink& sink,
                                                 batch::Worker& worker) {
  const JsonMember path[] = {{"path", JsonValue::text(input.path)}};
  if (input.listingFailure) {
    return writeErrorDocumentLine(input.listingFailure->text, path, sink);
  }
  if (input.remote) {
    batch::RemotePackage fetched = worker.fetchPackage(input);
    if (fetched.outcome) {
      return openedLine(std::move(*fetched.outcome), input, path, sink, fetched.fileSize);
    }
    remote::Error failure = std::move(fetched.outcome).error();
    // A kPackage failure carries a package error, so it is reported as for a local file that does
    // not open, check members included.
    if (failure.kind == remote::ErrorKind::kPackage) {
      return openedLine(failure.package, input, path, sink, fetched.fileSize);
    }
    return writeErrorDocumentLine("Could not open package file: " + failure.text, path, sink);
  }
  if (input.record) {
    return openedLine(*input.record, input, path, sink);
  }
  // pkgpeek's document for an empty path, which names no file.
  if (input.path.empty() && !input.directory) {
    return writePackageDocumentLine(input.path, *localZone_, path, sink);
  }
  return openedLine(worker.openPackage(input), input, path, sink);
}

Result<DocumentKind> PackageLineFormer::openedLine(const Result<rpm::Package, rpm::Error>& package,
                                                   const batch::Input& input,
                                                   std::span<const JsonMember> path, JsonSink& sink,
                                                   std::optional<std::uint64_t> toldSize) {
  if (!check_) return writeOpenedPackageDocumentLine(package, *localZone_, path, sink, options_);
  check::CheckMembers check;
  std::string disagreed;  // the names, each ended by a NUL byte
  // Without both an entry and an opened package there is nothing to compare, and setRepository is
  // not called.
  if (input.repositoryEntry && package) {
    const std::vector<std::string_view> names = repo::disagreementsOfRead(
        *input.repositoryEntry, *package, input.path, input.remote != nullptr, toldSize);
    for (std::string_view name : names) {
      disagreed.append(name);
      disagreed.push_back('\0');
    }
    // The count goes along with the bytes: names "a" and "b" give four bytes and a count of 2.
    check.setRepository(PackedTexts{disagreed, static_cast<std::uint32_t>(names.size())});
  }
  // A copy, because check ends with this call and options_ must not keep a pointer to it.
  ResultOptions options = options_;
  options.members = &check;
  return writeOpenedPackageDocumentLine(package, *localZone_, path, sink, options);
}

// Does not open the package again: the path and the message are enough.
Result<DocumentKind> PackageLineFormer::formOutOfMemoryLine(const batch::Input& input,
                                                            JsonSink& sink) {
  const JsonMember path[] = {{"path", JsonValue::text(input.path)}};
  return writeErrorDocumentLine(
      "Could not open package file: " + batch::outOfMemoryError(input.path).text, path, sink);
}

}  // namespace pkgpeek::scan
