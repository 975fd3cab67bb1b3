// Example use of the pkgpeek RPM reader library.
//
// Prints the version of the library's headers, a package's
// name-version-release.architecture, its epoch and installed size, then one line per entry of its
// header section: the tag, the data type and the count, in index order. A package that cannot be
// opened gives the reader's text and exit status 1, or 3 when the file itself cannot be read.
//
//   $ package_summary hello-2.12-1.x86_64.rpm
//   pkgpeek 0.1.0
//   hello-2.12-1.x86_64
//   epoch: none, installed size: 187467
//   100 STRING_ARRAY 1
//   1000 STRING 1
//   ...
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "pkgpeek/rpm.h"

namespace {

// The format's names of the data types, by number.
const char* dataTypeName(pkgpeek::rpm::DataType type) {
  static constexpr std::array<const char*, 10> kNames = {
      "NULL",  "CHAR",   "INT8", "INT16",        "INT32",
      "INT64", "STRING", "BIN",  "STRING_ARRAY", "I18NSTRING"};
  const auto number = static_cast<std::uint32_t>(type);
  return number < kNames.size() ? kNames[number] : "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PACKAGE.rpm\n", argc > 0 ? argv[0] : "package_summary");
    return 2;
  }
  const auto package = pkgpeek::rpm::openPackage(argv[1]);
  if (!package) {
    std::fprintf(stderr, "%s\n", package.error().text.c_str());
    // The kind tells a file that cannot be read from one that is no valid package.
    return package.error().kind == pkgpeek::rpm::ErrorKind::kSystem ? 3 : 1;
  }

  std::printf("pkgpeek %s\n", PKGPEEK_VERSION);  // pkgpeek/version.h, which pkgpeek/rpm.h includes
  // The fields as the pkgpeek tool reads them; the views borrow from the package.
  const pkgpeek::rpm::Metadata metadata = pkgpeek::rpm::readMetadata(*package);
  std::string nevra;
  nevra.append(metadata.name).append("-").append(metadata.version).append("-");
  nevra.append(metadata.release).append(".").append(metadata.architecture);
  std::printf("%s\n", nevra.c_str());
  const std::string epoch = metadata.epoch ? std::to_string(*metadata.epoch) : "none";
  std::printf("epoch: %s, installed size: %" PRIu64 "\n", epoch.c_str(), metadata.installedSize);

  for (const pkgpeek::rpm::IndexEntry entry : package->header()) {
    std::printf("%" PRIu32 " %s %" PRIu32 "\n", static_cast<std::uint32_t>(entry.tag()),
                dataTypeName(entry.dataType()), entry.count());
  }
  return 0;
}
