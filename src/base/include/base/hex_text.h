// Bytes spelled in lower-case hexadecimal, two digits a byte: the digests and key IDs that
// the documents show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pkgpeek {

// Writes 2 * bytes.size() digits to out.
inline void writeLowerHex(std::span<const std::uint8_t> bytes, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t byte : bytes) {
    *out++ = kDigits[byte >> 4];
    *out++ = kDigits[byte & 0xf];
  }
}

}  // namespace pkgpeek
