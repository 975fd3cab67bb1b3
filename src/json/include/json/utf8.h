// Recognition of well-formed UTF-8 as RFC 3629 defines it.
//
// The JSON writer and the quoted-text form both judge text one byte at a time: at each
// byte from 0x80 up either a well-formed sequence begins, or that single byte is malformed
// and the next byte is judged afresh. This header answers that one question without
// allocating and without reading past the text.
#pragma once

#include <cstddef>
#include <string_view>

namespace pkgpeek {

struct Utf8Sequence {
  char32_t codePoint = 0;
  // Bytes in the sequence; 0 when no well-formed sequence begins at the byte.
  std::size_t length = 0;
};

// The sequence beginning at text[position], which must be a byte from 0x80 up.
//
// Lead byte  second byte  further bytes
//   C2..DF     80..BF       -
//   E0         A0..BF       80..BF            (no overlong forms)
//   E1..EC     80..BF       80..BF
//   ED         80..9F       80..BF            (no surrogates)
//   EE..EF     80..BF       80..BF
//   F0         90..BF       80..BF x2         (no overlong forms)
//   F1..F3     80..BF       80..BF x2
//   F4         80..8F       80..BF x2         (nothing above U+10FFFF)
// Every other lead byte (80..C1, F5..FF) begins no sequence.
inline Utf8Sequence decodeUtf8(std::string_view text, std::size_t position) {
  const auto byteAt = [&](std::size_t index) {
    return static_cast<unsigned char>(text[position + index]);
  };
  const std::size_t available = text.size() - position;
  const unsigned char lead = byteAt(0);
  std::size_t length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  char32_t codePoint = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return {};
  }
  if (available < length) return {};
  const unsigned char second = byteAt(1);
  if (second < secondLow || second > secondHigh) return {};
  codePoint = (codePoint << 6) | (second & 0x3F);
  for (std::size_t index = 2; index < length; ++index) {
    const unsigned char next = byteAt(index);
    if ((next & 0xC0) != 0x80) return {};
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  return {codePoint, length};
}

}  // namespace pkgpeek
