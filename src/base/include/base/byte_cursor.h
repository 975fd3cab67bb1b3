// Big-endian reads over bytes that came from outside: the one place where the project's
// readers (package files, zone files) do byte arithmetic.
//
// The free functions decode a number at a pointer that the caller has already checked; the
// entry accessors of a package use them on records that the open has validated. ByteCursor
// is the checked form: it reads numbers and takes slices from the front of a span, and a
// read that would run past the end reads nothing, yields zero or an empty slice, and leaves
// the cursor failed for good, so a parser reads a whole record and tests once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pkgpeek {

inline std::uint16_t readBigEndian16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

inline std::uint32_t readBigEndian32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

inline std::uint64_t readBigEndian64(const std::uint8_t* bytes) {
  return (std::uint64_t{readBigEndian32(bytes)} << 32) | readBigEndian32(bytes + 4);
}

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The next n bytes, or an empty span (and the cursor failed) when fewer remain. n is a
  // 64-bit count so that products of a file's counts can be passed without narrowing.
  std::span<const std::uint8_t> take(std::uint64_t n) {
    if (failed_ || n > bytes_.size() - offset_) {
      failed_ = true;
      return {};
    }
    const auto slice = bytes_.subspan(offset_, static_cast<std::size_t>(n));
    offset_ += static_cast<std::size_t>(n);
    return slice;
  }
  void skip(std::uint64_t n) { (void)take(n); }

  std::uint8_t readU8() {
    const auto b = take(1);
    return b.empty() ? 0 : b[0];
  }
  std::uint16_t readU16() {
    const auto b = take(2);
    return b.empty() ? 0 : readBigEndian16(b.data());
  }
  std::uint32_t readU32() {
    const auto b = take(4);
    return b.empty() ? 0 : readBigEndian32(b.data());
  }
  std::uint64_t readU64() {
    const auto b = take(8);
    return b.empty() ? 0 : readBigEndian64(b.data());
  }
  std::int32_t readI32() { return static_cast<std::int32_t>(readU32()); }
  std::int64_t readI64() { return static_cast<std::int64_t>(readU64()); }

  // True while every read so far found its bytes.
  bool ok() const { return !failed_; }
  std::size_t offset() const { return offset_; }
  std::size_t remaining() const { return failed_ ? 0 : bytes_.size() - offset_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
  bool failed_ = false;
};

}  // namespace pkgpeek
