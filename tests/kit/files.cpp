/*
 * Writes bytes to disk through stdio, with the text overload passing through the byte one.
 */
#include "kit/files.h"

#include <cstdio>

namespace testkit {

bool writeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first so that it runs even after a short write; its flush can fail too.
  return std::fclose(file) == 0 && written;
}

bool writeFile(const std::string& path, std::string_view bytes) {
  return writeFile(path,
                   std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace testkit
