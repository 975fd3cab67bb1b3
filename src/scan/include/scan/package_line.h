// The line of one scan input: pkgpeek's document for it with a "path" member.
//
// A listing failure gives its error document. A package found by walking a directory is
// opened relative to that directory without waiting (a Reader that refuses files that are not
// regular), so a file
// replaced by a named pipe or a device after the walk listed it gives the error document
// "open <path>: not a regular file" at once; any other outcome reads exactly as pkgpeek's for
// the same file. Every other input is pkgpeek's document for its path, byte for byte. A
// regular file is read ahead into 16 KiB (see pkgpeek::rpm::ReaderOptions): one read for most
// packages instead of one per part.
#pragma once

#include "document/package_document.h"
#include "scan/pipeline.h"

namespace pkgpeek::scan {

// Bytes read ahead per open.
inline constexpr std::size_t kReadAheadBytes = std::size_t{16} << 10;

class PackageLineFormer final : public LineFormer {
 public:
  explicit PackageLineFormer(SharedLocalZone& localZone) : localZone_(localZone) {}

  Result<DocumentKind> formLine(const ScanInput& input, JsonSink& sink,
                                rpm::MemoryGate& gate) override;
  // What pkgpeek says when the memory to read a package cannot be had.
  Result<DocumentKind> formOutOfMemoryLine(const ScanInput& input, JsonSink& sink) override;

 private:
  SharedLocalZone& localZone_;
};

}  // namespace pkgpeek::scan
