// Bytes from base64 text (RFC 4648, section 4), as rpm keeps the OpenPGP signatures of its
// OPENPGP tag: the standard alphabet, '=' padding to a multiple of four characters, and
// nothing else. No line breaks or other white space, no armor checksum line ("=" and four
// characters, which only ASCII armor adds), no URL-safe alphabet: such text is refused, as
// is a final character whose bits past the last byte are not zero, so that each byte string
// has exactly one text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pkgpeek::check {

// Replaces out with the bytes of text; false (out then unspecified) when text is not strict
// base64 or is empty.
bool decodeBase64(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace pkgpeek::check
