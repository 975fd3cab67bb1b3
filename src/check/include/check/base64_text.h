// Bytes from base64 text (RFC 4648, section 4), as rpm keeps the OpenPGP signatures of its
// OPENPGP tag: the standard alphabet and '=' padding to a multiple of four characters, on one
// line, or in the layout of rpm's own encoder (the one that writes the keys it imports):
// lines of 64 characters, the last one up to 64, each ended by a line feed (the last one's
// may be left out). Nothing else: no other white space or line lengths, no armor checksum
// line ("=" and four characters, which only ASCII armor adds), no URL-safe alphabet, and no
// final character whose bits past the last byte are not zero, so that each byte string has
// one text per layout.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pkgpeek::check {

// Replaces out with the bytes of text; false (out then unspecified) when text is not strict
// base64 or holds no characters.
bool decodeBase64(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace pkgpeek::check
