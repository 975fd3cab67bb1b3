/*
 * Turns a byte string into a double-quoted literal, writing as backslash escapes whatever cannot
 * stand as itself. One pass handles ASCII byte by byte and decodes the rest as UTF-8, copying
 * printable code points unchanged. Each branch moves the position forward, so the loop ends on
 * malformed input too.
 */
#include "tool/quoted_text.h"

#include <cstddef>

#include "json/utf8.h"
#include "tool/unicode_printable.h"

namespace pkgpeek {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// A backslash, the letter, and digitCount lower-case hex digits of value.
void appendHexEscape(std::string& out, char letter, char32_t value, int digitCount) {
  out += '\\';
  out += letter;
  // Highest digit first: four digits of 0x200B use shifts 12, 8, 4 and 0, giving 200b.
  for (int shift = 4 * (digitCount - 1); shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xF];
  }
}

// The letter of the short escape of an ASCII control, or 0 when it has none.
char shortEscape(unsigned char byte) {
  switch (byte) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t position = 0;
  while (position < text.size()) {
    // Where char is signed, a byte from 0x80 up would be negative and pass the ASCII test without
    // this cast.
    const auto byte = static_cast<unsigned char>(text[position]);
    if (byte < 0x80) {
      ++position;
      if (byte == '"' || byte == '\\') {
        out += '\\';
        out += static_cast<char>(byte);
      } else if (byte >= 0x20 && byte < 0x7F) {
        out += static_cast<char>(byte);
      } else if (const char letter = shortEscape(byte); letter != 0) {
        out += '\\';
        out += letter;
      } else {
        // Controls with no letter, and DEL: 0x7F becomes \x7f.
        appendHexEscape(out, 'x', byte, 2);
      }
      continue;
    }
    const Utf8Sequence sequence = decodeUtf8(text, position);
    if (sequence.length == 0) {
      // Only this byte is escaped; decoding resumes at the next one.
      appendHexEscape(out, 'x', byte, 2);
      ++position;
      continue;
    }
    if (isPrintable(sequence.codePoint)) {
      out += text.substr(position, sequence.length);
    } else if (sequence.codePoint <= 0xFFFF) {
      appendHexEscape(out, 'u', sequence.codePoint, 4);
    } else {
      appendHexEscape(out, 'U', sequence.codePoint, 8);
    }
    position += sequence.length;
  }
  out += '"';
  return out;
}

}  // namespace pkgpeek
