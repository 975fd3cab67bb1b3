// The open of a package from any byte source: the core behind every open of a Reader.
//
// The open reads, in order and each with one read request: the 96-byte lead, then two header
// structures (signature section, header section), each as its 16-byte header record, its
// index, its store and the padding that brings its store to a multiple of 8 bytes. It checks
// each part as it arrives and fails with the first fault's text; the texts are fixed and
// exact (see the tests). A request interrupted before it delivers anything (EINTR) is asked
// again, unless the open's Interruption ends the open with that failure; nothing else is
// retried. Time and memory stay linear in the bytes actually read, whatever counts and offsets
// the file claims, and nothing is allocated after a structure's reads: memory for the index,
// the store and the checks is set aside before each read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkgpeek/result.h"
#include "pkgpeek/rpm/error.h"
#include "pkgpeek/rpm/package.h"
#include "pkgpeek/rpm/reader.h"
#include "rpm/byte_buffer.h"
#include "rpm/byte_source.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

// Where an open's memory comes from: the gate that grants the bytes of each buffer, if any,
// and the keeper that may supply a large buffer and takes it back, if any.
struct ReadSettings {
  MemoryGate* gate = nullptr;
  KeeperReference keeper;
};

// Reads a package from the source, which has been opened; pathForMessages is the name put
// into "read <path>: <reason>" texts. interruption, when given, is asked whether an
// interrupted request ends the open. Tests and fuzzers drive the open through their own
// sources.
Result<Package, Error> readPackage(ByteSource& source, std::string_view pathForMessages,
                                   const ReadSettings& settings = {},
                                   Interruption* interruption = nullptr);

// Reads one header structure as a database stores it (see layout.h) into a Package whose
// signature section is empty and whose lead version is 0.0: the checks, limits and texts of a
// file's header section, without the " (vM.m)" of a lead, and a blob that goes on after its
// store is malformed ("header blob has bytes after its store").
Result<Package, Error> readHeaderBlob(ByteSource& source, std::string_view pathForMessages,
                                      const ReadSettings& settings = {});

// Where a structure's store buffer keeps the structure's 16-byte header record, after the store
// and the room for the checks of its strings; a header blob's buffer has the room, unused.
std::size_t recordOffset(std::uint64_t storeLength);

// A source of bytes in memory, served as a regular file of them would be: each request takes
// what is left, up to its size.
class MemorySpanSource final : public ByteSource {
 public:
  explicit MemorySpanSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  ReadOutcome read(std::uint8_t* buffer, std::size_t size) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
