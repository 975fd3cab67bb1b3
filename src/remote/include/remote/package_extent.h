// How many bytes at the start of a package file the reader's open can read, told from the
// first bytes: the lead, both header structures and the padding after each store.
//
// A range request asks for exactly these bytes, and a stream is cut once they are in: the
// open of those bytes then reads just what it reads from the whole file, so it ends with the
// same Package or the same failure. Where the open stops at a fault of the lead or a header
// record (a magic number, the lead's version, an index or store beyond the reader's limits),
// the extent ends with that part.
#pragma once

#include <cstdint>
#include <span>

namespace pkgpeek {
inline namespace v0 {
namespace remote {

struct PackageExtent {
  // known: the open reads no byte at or past `bytes`. Otherwise the prefix ends before a part
  // that decides the rest, and at least `bytes` bytes are needed to tell more.
  std::uint64_t bytes = 0;
  bool known = false;
};

PackageExtent packageExtent(std::span<const std::uint8_t> prefix);

}  // namespace remote
}  // namespace v0
}  // namespace pkgpeek
