// Whether a Unicode code point is printable: a letter, mark, number, punctuation or symbol
// of Unicode's general categories, or the ASCII space. Unassigned code points, surrogates,
// private use, controls, formats and separators other than U+0020 are not.
#pragma once

namespace pkgpeek {

bool isPrintable(char32_t codePoint);

}  // namespace pkgpeek
