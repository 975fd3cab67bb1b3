// A text written in double quotes with escapes, as command-line messages show values.
//
// Quotes and backslashes get a backslash; printable characters (Unicode letters, marks,
// numbers, punctuation, symbols, and the ASCII space) stand as they are; \a \b \f \n \r \t
// \v stand for their controls; other bytes below 0x20, 0x7F and every byte that is not part
// of well-formed UTF-8 become \xNN; other characters become \uNNNN or \UNNNNNNNN. All hex
// digits are lower case. Any bytes at all are accepted.
#pragma once

#include <string>
#include <string_view>

namespace pkgpeek {

std::string quoteText(std::string_view text);

}  // namespace pkgpeek
