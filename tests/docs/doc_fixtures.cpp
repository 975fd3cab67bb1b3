// Writes the packages that the examples in README.md and the manual pages run on:
//
//   doc_fixtures DIR
//
//   DIR/hello-2.12-1.x86_64.rpm             an ordinary package
//   DIR/large-1.0-1.noarch.rpm              a 2 MiB header section, more than a pipe holds
//   DIR/packages/hello-2.12-1.x86_64.rpm    the same as above
//   DIR/packages/zlib-1.3-1.x86_64.rpm      another ordinary package
//   DIR/packages/bad-size-1.0-1.noarch.rpm  SIZE -1, written as 18446744073709551615
//   DIR/packages/big-data-1.0-1.noarch.rpm  only the 64-bit size (LONGSIZE), so size is 0
//   DIR/packages/broken.rpm                 a text file, not a package
//   DIR/packages/extra/my package-1.0-1.noarch.rpm   a blank in the name
//   DIR/empty/                              no packages at all
//
// The directories must not exist yet, apart from DIR itself.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/rpm_image_builder.h"

namespace {

using testkit::DataType;

using pkgpeek::rpm::Tag;

struct Fields {
  std::string name;
  std::string version;
  std::string arch;
  std::string summary;
  std::string description;
  std::string group;
  std::string license;
  std::int64_t buildTime;
};

// A package holding every field but the size, which the caller adds.
testkit::PackageBuilder package(const Fields& fields) {
  testkit::PackageBuilder builder;
  testkit::HeaderBuilder& header = builder.header();
  header.addString(Tag::kName, fields.name)
      .addString(Tag::kVersion, fields.version)
      .addString(Tag::kRelease, "1")
      .addStrings(Tag::kSummary, DataType::kI18nString, {fields.summary})
      .addStrings(Tag::kDescription, DataType::kI18nString, {fields.description})
      .addIntegers(Tag::kBuildTime, DataType::kInt32, {fields.buildTime})
      .addString(Tag::kBuildHost, "build.example.org")
      .addString(Tag::kVendor, "Example Linux")
      .addString(Tag::kLicense, fields.license)
      .addString(Tag::kPackager, "Example Linux builders")
      .addStrings(Tag::kGroup, DataType::kI18nString, {fields.group})
      .addString(Tag::kUrl, "https://example.org/" + fields.name)
      .addString(Tag::kArch, fields.arch)
      .addString(Tag::kSourceRpm, fields.name + "-" + fields.version + "-1.src.rpm");
  return builder;
}

bool write(const std::string& path, const testkit::PackageBuilder& builder) {
  if (testkit::writeFile(path, builder.build())) return true;
  std::perror(path.c_str());
  return false;
}

bool makeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return true;
  std::perror(path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: doc_fixtures DIR\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  if (!makeDirectory(dir + "/packages") || !makeDirectory(dir + "/packages/extra") ||
      !makeDirectory(dir + "/empty")) {
    return 1;
  }

  testkit::PackageBuilder hello =
      package({"hello", "2.12", "x86_64", "Prints a familiar, friendly greeting",
               "The GNU hello program prints a greeting.", "Applications/Text", "GPL-3.0-or-later",
               1700000000});
  hello.header().addIntegers(Tag::kSize, DataType::kInt32, {123456});

  testkit::PackageBuilder zlib =
      package({"zlib", "1.3", "x86_64", "Compression and decompression library",
               "A general-purpose lossless data-compression library.", "System/Libraries", "Zlib",
               1700100000});
  zlib.header().addIntegers(Tag::kSize, DataType::kInt32, {204800});

  // A stored -1 is sign-extended to the largest unsigned 64-bit value.
  testkit::PackageBuilder badSize = package(
      {"bad-size", "1.0", "noarch", "A package whose size field holds -1",
       "Its size is written as 18446744073709551615.", "Development/Tools", "MIT", 1700200000});
  badSize.header().addIntegers(Tag::kSize, DataType::kInt32, {-1});

  // Packages with more than 4 GiB of files hold only the 64-bit size.
  testkit::PackageBuilder bigData = package({"big-data", "1.0", "noarch", "Five gigabytes of data",
                                             "Only the 64-bit size tag is present.",
                                             "Applications/Databases", "MIT", 1700300000});
  bigData.header().addIntegers(Tag::kLongSize, DataType::kInt64, {5000000000});

  testkit::PackageBuilder myPackage = package(
      {"my-package", "1.0", "noarch", "A package file with a blank in its name",
       "Found only by tools that keep file names whole.", "Applications/Text", "MIT", 1700400000});
  myPackage.header().addIntegers(Tag::kSize, DataType::kInt32, {4096});

  // A description of 2 MiB: the header section is read with one request, which a pipe cannot
  // fill.
  testkit::PackageBuilder large =
      package({"large", "1.0", "noarch", "A package with a large header section",
               std::string(2 << 20, 'x'), "Applications/Text", "MIT", 1700500000});
  large.header().addIntegers(Tag::kSize, DataType::kInt32, {2 << 20});

  const bool written =
      write(dir + "/hello-2.12-1.x86_64.rpm", hello) &&
      write(dir + "/large-1.0-1.noarch.rpm", large) &&
      write(dir + "/packages/hello-2.12-1.x86_64.rpm", hello) &&
      write(dir + "/packages/zlib-1.3-1.x86_64.rpm", zlib) &&
      write(dir + "/packages/bad-size-1.0-1.noarch.rpm", badSize) &&
      write(dir + "/packages/big-data-1.0-1.noarch.rpm", bigData) &&
      write(dir + "/packages/extra/my package-1.0-1.noarch.rpm", myPackage) &&
      testkit::writeFile(dir + "/packages/broken.rpm",
                         "This is a text file that only pretends to be an RPM package by its "
                         "name; the reader finds no lead in it.\n");
  return written ? 0 : 1;
}
