// Texts about the inputs themselves that several programs give alike.
#pragma once

#include <string_view>

namespace pkgpeek {

// pkgpeek's error for an empty path, which names no file; pkgpeek-scan and the Python module
// give the same.
inline constexpr std::string_view kEmptyPathText = "Path cannot be empty!";

}  // namespace pkgpeek
