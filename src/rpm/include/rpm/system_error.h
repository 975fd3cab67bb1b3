// Texts for failed system calls on the package file.
//
// A failure reads "<operation> <path>: <reason>", the path exactly as the caller gave it and
// the reason a description of the errno beginning with a lower-case letter, without a full
// stop: our own wording for the numbers that opening a file commonly meets, the C library's
// for the others, and "errno N" for a number that the C library cannot describe either.
#pragma once

#include <string>
#include <string_view>

namespace pkgpeek::inline v0::rpm {

std::string reasonText(int errorNumber);

// operation is "stat", "open" or "read".
std::string systemErrorText(std::string_view operation, std::string_view path, int errorNumber);

}  // namespace pkgpeek::inline v0::rpm
