// Writes COUNT small RPM packages for the pkgpeek-scan benchmark (see compare.sh):
//   scan_packages DIRECTORY COUNT [NAME_BYTES]
// in 26 subdirectories a/ to z/, as a mirror's Packages/ directory holds them. Each has the
// fifteen fields with texts of ordinary lengths, a file list (names and sizes) and a small
// signature section: about 2.4 KB of header, no payload (pkgpeek never reads it). rpm reads
// them as it reads built packages, so they serve its timing as well.
//
// With NAME_BYTES, each name is that many 0x01 bytes instead, each written as six ("\u0001"):
// packages with long lines, for the scan's memory (see scan_memory.sh).
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/rpm_image_builder.h"

namespace {

using testkit::DataType;
using testkit::SignatureTag;
using testkit::Tag;

testkit::Bytes smallPackage(unsigned number, std::size_t nameBytes) {
  const std::string name =
      nameBytes == 0 ? "bench-package-" + std::to_string(number) : std::string(nameBytes, '\x01');
  testkit::PackageBuilder package;
  package.version(4, 0).leadByte(79, 5);  // signature type 5: a header structure
  package.signature()
      .addIntegers(SignatureTag::kSize, DataType::kInt32, {2400})
      .addString(SignatureTag::kSha1Header, "0123456789abcdef0123456789abcdef01234567");
  std::vector<std::string> files;
  std::vector<std::int64_t> sizes;
  for (unsigned i = 0; i < 24; ++i) {
    files.push_back("file-" + std::to_string(i) + ".txt");
    sizes.push_back(1000 + i);
  }
  // The immutable region: a first entry whose 16 bytes, at the end of the store, repeat the
  // tag and claim the whole index. rpm reads a header without one as a legacy (v3) header.
  package.header().addRecord(Tag::kHeaderImmutable, 7, 0, 16);
  package.header()
      .addString(Tag::kName, name)
      .addString(Tag::kVersion, "1." + std::to_string(number % 17) + ".3")
      .addString(Tag::kRelease, "1.fc40")
      .addStrings(Tag::kSummary, DataType::kI18nString, {"A small package for the scan benchmark"})
      .addStrings(Tag::kDescription, DataType::kI18nString,
                  {"This package exists only to be read. Its description is about as long as "
                   "that of an ordinary small package: a few sentences that say what it holds, "
                   "what it is for and where it came from, with \"quotes\" & <brackets> that "
                   "the JSON writer has to escape."})
      .addIntegers(Tag::kBuildTime, DataType::kInt32, {1700000000 + number})
      .addString(Tag::kBuildHost, "buildvm-x86-07.example.org")
      .addIntegers(Tag::kSize, DataType::kInt32, {24276})
      .addString(Tag::kVendor, "Example Project")
      .addString(Tag::kLicense, "MIT AND (GPL-2.0-or-later OR BSD-3-Clause)")
      .addString(Tag::kPackager, "Example Build System <builds@example.org>")
      .addStrings(Tag::kGroup, DataType::kI18nString, {"Unspecified"})
      .addString(Tag::kUrl, "https://example.org/" + name)
      .addString(Tag::kArch, "x86_64")
      .addIntegers(Tag::kFileSizes, DataType::kInt32, sizes)
      .addString(Tag::kSourceRpm, name + "-1.0.3-1.fc40.src.rpm")
      .addStrings(Tag::kBaseNames, DataType::kStringArray, files);
  const std::uint32_t entries = 18;  // every entry above, the region's own included
  const std::uint32_t trailer[4] = {63, 7, 0 - entries * 16, 16};
  testkit::Bytes trailerBytes;
  for (const std::uint32_t field : trailer) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      trailerBytes.push_back(static_cast<std::uint8_t>(field >> shift));
    }
  }
  package.header().record(0).offset = package.header().appendStore(trailerBytes);
  return package.build();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: scan_packages DIRECTORY COUNT [NAME_BYTES]\n");
    return 2;
  }
  const std::string directory = argv[1];
  const unsigned long count = std::stoul(argv[2]);
  const std::size_t nameBytes = argc == 4 ? std::stoul(argv[3]) : 0;
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    ::mkdir((directory + "/" + letter).c_str(), 0755);
  }
  for (unsigned number = 0; number < count; ++number) {
    const std::string path = directory + "/" + static_cast<char>('a' + number % 26) +
                             "/bench-package-" + std::to_string(number) + ".rpm";
    if (!testkit::writeFile(path, smallPackage(number, nameBytes))) {
      std::fprintf(stderr, "scan_packages: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
