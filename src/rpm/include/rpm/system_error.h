// Texts for failed system calls on the package file.
//
// A failure reads "<operation> <path>: <reason>", the path exactly as the caller gave it and
// the reason a lower-case description of the errno without a full stop ("errno N" for a
// number that has no description here).
#pragma once

#include <string>
#include <string_view>

namespace pkgpeek::rpm {

std::string reasonText(int errorNumber);

// operation is "stat", "open" or "read".
std::string systemErrorText(std::string_view operation, std::string_view path, int errorNumber);

}  // namespace pkgpeek::rpm
