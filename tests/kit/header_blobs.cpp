/*
 * Cuts the header out of a package image by stepping over what precedes it, turns a Package's
 * metadata into text that can be compared, and reads files into memory. The functions work
 * independently.
 */
#include "kit/header_blobs.h"

#include <fcntl.h>
#include <unistd.h>

#include "pkgpeek/rpm/metadata.h"

namespace testkit {

namespace {

// The caller must have checked that four bytes exist at this offset. Widening before the shifts
// keeps the sums made from the result from overflowing.
std::uint64_t bigEndian32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint64_t{bytes[at]} << 24 | std::uint64_t{bytes[at + 1]} << 16 |
         std::uint64_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

}  // namespace

std::optional<std::vector<std::uint8_t>> headerBlobOf(std::span<const std::uint8_t> image) {
  // The lead takes 96 bytes; the signature section follows it.
  std::uint64_t at = 96;
  for (int structure = 0; structure < 2; ++structure) {
    if (image.size() < at + 16) return std::nullopt;
    const std::uint64_t entries = bigEndian32(image, at + 8);
    const std::uint64_t store = bigEndian32(image, at + 12);
    const std::uint64_t end = at + 16 + entries * 16 + store;
    if (image.size() < end) return std::nullopt;
    if (structure == 1) {
      // Starts 8 bytes into the structure, so the blob begins with the index count.
      return std::vector<std::uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                       image.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // Pads to a multiple of 8: a store of 13 bytes needs 3 more, and the outer remainder turns 8
    // into 0 for a store of 16.
    at = end + (8 - store % 8) % 8;
  }
  return std::nullopt;
}

std::string metadataText(const pkgpeek::rpm::Package& package) {
  const pkgpeek::rpm::Metadata m = pkgpeek::rpm::readMetadata(package);
  std::string text;
  auto line = [&text](const char* key, std::string_view value) {
    text.append(key).append("=").append(value).append("\n");
  };
  line("name", m.name);
  line("version", m.version);
  line("release", m.release);
  line("arch", m.architecture);
  // A group that is present but empty adds no line, which differs from an absent one.
  if (m.group) {
    for (std::string_view group : *m.group) line("group", group);
  } else {
    line("group", "(absent)");
  }
  line("size", std::to_string(m.size));
  line("license", m.license);
  line("sourcerpm", m.sourceRpm);
  line("buildtime", m.buildTime ? std::to_string(*m.buildTime) : "(absent)");
  line("buildhost", m.buildHost);
  line("packager", m.packager);
  line("vendor", m.vendor);
  line("url", m.url);
  line("summary", m.summary.joined());
  line("description", m.description.joined());
  line("epoch", m.epoch ? std::to_string(*m.epoch) : "(absent)");
  line("installedsize", std::to_string(m.installedSize));
  return text;
}

std::optional<std::vector<std::uint8_t>> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    // A read may return less than asked, so only 0 ends the loop.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  ::close(fd);
  return bytes;
}

}  // namespace testkit
