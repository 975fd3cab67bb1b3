// The line of one scan input: pkgpeek's document for it with a "path" member.
//
// A listing failure gives its error document. A package found by walking a directory is
// opened relative to that directory without waiting, so a file replaced by a named pipe or a
// device after the walk listed it gives the error document "open <path>: not a regular file"
// at once; any other outcome reads exactly as pkgpeek's for the same file. A URL gives the
// line pkgpeek writes for a local file of the same bytes, or the error document
// "Could not open package file: fetch <url>: <reason>". A record of an installed-package
// database gives the line pkgpeek writes for a package file holding its header, or the error
// document of the record's failure, both with the path "<database file>#<number>"; a
// database that cannot be opened gives "Could not open database: <text>". Every other input
// is pkgpeek's document for its path, byte for byte. The result documents carry the members
// that the ResultOptions add (the epoch). Packages are read with the engine's worker (read
// ahead into its memory, charged to the budget). With check, a result document also has the
// package's "check" member (check/check_member.h), with, for a package of a repository, the
// fields on which the repository's index and the header disagree; error documents never have
// it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "document/package_document.h"
#include "scan/line_writer.h"

namespace pkgpeek::scan {

class PackageLineFormer final : public LineFormer {
 public:
  explicit PackageLineFormer(std::shared_ptr<SharedLocalZone> localZone, ResultOptions options = {},
                             bool check = false)
      : localZone_(std::move(localZone)), options_(options), check_(check) {}

  Result<DocumentKind> formLine(const batch::Input& input, JsonSink& sink,
                                batch::Worker& worker) override;
  // What pkgpeek says when the memory to read a package cannot be had.
  Result<DocumentKind> formOutOfMemoryLine(const batch::Input& input, JsonSink& sink) override;

 private:
  // The line of an open's outcome, with the check when it is asked for; toldSize is a URL's
  // file length as its server told it, absent when untold.
  Result<DocumentKind> openedLine(const Result<rpm::Package, rpm::Error>& package,
                                  const batch::Input& input, std::span<const JsonMember> path,
                                  JsonSink& sink,
                                  std::optional<std::uint64_t> toldSize = std::nullopt);

  std::shared_ptr<SharedLocalZone> localZone_;
  ResultOptions options_;
  bool check_;
};

}  // namespace pkgpeek::scan
