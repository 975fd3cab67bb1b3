// Example use of the package reader library.
//
// Prints a package's name-version-release.architecture, then one line per entry of its header
// section: the tag, the data type and the count, in index order.
//
//   $ package_summary hello-2.12-1.x86_64.rpm
//   hello-2.12-1.x86_64
//   100 STRING_ARRAY 1
//   1000 STRING 1
//   ...
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "rpm/package_file.h"

namespace {

using pkgpeek::rpm::DataType;
using pkgpeek::rpm::HeaderStructure;
using pkgpeek::rpm::IndexEntry;

constexpr std::uint32_t kNameTag = 1000;
constexpr std::uint32_t kVersionTag = 1001;
constexpr std::uint32_t kReleaseTag = 1002;
constexpr std::uint32_t kArchTag = 1022;

// The first string of the first entry with the tag; empty when there is none.
std::string_view firstString(const HeaderStructure& header, std::uint32_t tag) {
  std::optional<IndexEntry> entry = header.findFirst(tag);
  if (!entry || entry->strings().empty()) return {};
  return *entry->strings().begin();
}

// The format's names of the data types, by number.
const char* dataTypeName(DataType type) {
  static constexpr std::array<const char*, 10> kNames = {
      "NULL",  "CHAR",   "INT8", "INT16",        "INT32",
      "INT64", "STRING", "BIN",  "STRING_ARRAY", "I18NSTRING"};
  auto number = static_cast<std::uint32_t>(type);
  return number < kNames.size() ? kNames[number] : "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PACKAGE.rpm\n", argc > 0 ? argv[0] : "package_summary");
    return 2;
  }
  pkgpeek::Result<pkgpeek::rpm::PackageView> package =
      pkgpeek::rpm::openPackage(argv[1]);
  if (!package) {
    std::fprintf(stderr, "%s: %s\n", argv[1], package.error().c_str());
    return 1;
  }

  const HeaderStructure& header = package->header();
  std::string nevra;
  nevra.append(firstString(header, kNameTag)).append("-");
  nevra.append(firstString(header, kVersionTag)).append("-");
  nevra.append(firstString(header, kReleaseTag)).append(".");
  nevra.append(firstString(header, kArchTag));
  std::printf("%s\n", nevra.c_str());

  for (IndexEntry entry : header) {
    std::printf("%" PRIu32 " %s %" PRIu32 "\n", entry.tag(), dataTypeName(entry.dataType()),
                entry.count());
  }
  return 0;
}
