// Opening an RPM package file into a PackageView.
//
// The open reads, in order and each with one read request: the 96-byte lead, then two header
// structures (signature section, header section), each as its 16-byte header record, its
// index, its store and the padding that brings its store to a multiple of 8 bytes. It checks
// each part as it arrives and fails with the first fault's text; the texts are fixed and
// exact (see the tests). A request interrupted before it delivers anything (EINTR) is asked
// again; nothing else is retried. Time and memory stay linear in the bytes actually read,
// whatever counts and offsets the file claims. The file is closed before openPackage returns.
#pragma once

#include <string_view>

#include "rpm/byte_source.h"
#include "rpm/package_view.h"
#include "pkgpeek/result.h"

namespace pkgpeek::rpm {

// Takes the status of the path (following symbolic links), opens it read-only and reads the
// package from it. Failures of those calls read "stat <path>: <reason>" or "open <path>: ...".
Result<PackageView> openPackage(std::string_view path);

// The same open from any byte source, after the file has been opened; pathForMessages is the
// path put into "read <path>: <reason>" texts.
Result<PackageView> readPackage(ByteSource& source, std::string_view pathForMessages);

}  // namespace pkgpeek::rpm
