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
// ahead into its memory, charged to the budget).
#pragma once

#include <memory>

#include "document/package_document.h"
#include "scan/line_writer.h"

namespace pkgpeek::scan {

class PackageLineFormer final : public LineFormer {
 public:
  explicit PackageLineFormer(std::shared_ptr<SharedLocalZone> localZone, ResultOptions options = {})
      : localZone_(std::move(localZone)), options_(options) {}

  Result<DocumentKind> formLine(const batch::Input& input, JsonSink& sink,
                                batch::Worker& worker) override;
  // What pkgpeek says when the memory to read a package cannot be had.
  Result<DocumentKind> formOutOfMemoryLine(const batch::Input& input, JsonSink& sink) override;

 private:
  std::shared_ptr<SharedLocalZone> localZone_;
  ResultOptions options_;
};

}  // namespace pkgpeek::scan
