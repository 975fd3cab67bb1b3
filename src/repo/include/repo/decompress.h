// The bytes of a compressed file, decompressed as they are read: gzip (zlib), xz (liblzma),
// bzip2 (libbz2) and zstd (libzstd), told by their magic bytes and never by the file's name;
// any other file is read as it is. Concatenated streams are read one after another, as the
// command-line tools do.
//
// Memory is bounded whatever the file claims: a few buffers of kPieceBytes, and the
// decoder's state, which the limits below bound (an xz dictionary, a zstd window).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "pkgpeek/result.h"

namespace pkgpeek::repo {

enum class Compression { kNone, kGzip, kXz, kBzip2, kZstd };

// What the first bytes of a file tell; kNone for anything not compressed in those formats.
Compression compressionOf(std::span<const std::uint8_t> firstBytes);
std::string_view compressionName(Compression compression);

// The most memory a decoder may use: an xz file made with -9 needs 65 MiB and is refused;
// createrepo_c's own files need a few MiB.
inline constexpr std::uint64_t kMaxDecoderBytes = std::uint64_t{40} << 20;
// How much is read from the file at once.
inline constexpr std::size_t kPieceBytes = 65536;

class Decompressor {
 public:
  virtual ~Decompressor() = default;
  // Up to out.size() decompressed bytes; 0 only at the end. A failure's text says what is
  // wrong ("xz: ...", "the gzip data is cut short", a read's errno text).
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// A decompressor reading fd from its start, where the caller has put its offset (fd stays the
// caller's). Reads the first bytes to tell the format.
Result<std::unique_ptr<Decompressor>> openDecompressor(int fd);

}  // namespace pkgpeek::repo
