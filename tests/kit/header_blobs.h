// Header blobs for the tests of installed-package databases: the header section of a package
// image cut out as a database stores it, and a text of a Package's metadata that two opens
// can be compared by.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkgpeek/rpm/package.h"

namespace testkit {

// The header section of a package image (lead, signature section and its padding, header
// section) as a blob: the index count, the store length, the index and the store. nullopt
// when the image is too short or not laid out so.
std::optional<std::vector<std::uint8_t>> headerBlobOf(std::span<const std::uint8_t> image);

// Every member of readMetadata's answer, one per line, for comparisons.
std::string metadataText(const pkgpeek::rpm::Package& package);

// Reads a whole file; nullopt when it cannot.
std::optional<std::vector<std::uint8_t>> readWholeFile(const std::string& path);

}  // namespace testkit
