// Files that tests make on disk.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace testkit {

// Writes the bytes to a new or truncated file; false when any step fails.
bool writeFile(const std::string& path, std::span<const std::uint8_t> bytes);
bool writeFile(const std::string& path, std::string_view bytes);

}  // namespace testkit
