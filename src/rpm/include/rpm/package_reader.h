// The open of a package from any byte source: the core behind both public openPackage calls.
//
// The open reads, in order and each with one read request: the 96-byte lead, then two header
// structures (signature section, header section), each as its 16-byte header record, its
// index, its store and the padding that brings its store to a multiple of 8 bytes. It checks
// each part as it arrives and fails with the first fault's text; the texts are fixed and
// exact (see the tests). A request interrupted before it delivers anything (EINTR) is asked
// again; nothing else is retried. Time and memory stay linear in the bytes actually read,
// whatever counts and offsets the file claims, and nothing is allocated after a structure's
// reads: memory for the index, the store and the checks is set aside before each read.
#pragma once

#include <string_view>

#include "pkgpeek/result.h"
#include "pkgpeek/rpm/error.h"
#include "pkgpeek/rpm/package.h"
#include "rpm/byte_source.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

// Reads a package from the source, which has been opened; pathForMessages is the name put
// into "read <path>: <reason>" texts. Tests and fuzzers drive the open through their own
// sources.
// gate, when given, is asked for each buffer that the file's sizes decide.
Result<Package, Error> readPackage(ByteSource& source, std::string_view pathForMessages,
                                   MemoryGate* gate = nullptr);

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
