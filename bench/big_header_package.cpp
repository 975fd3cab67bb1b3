// Writes one RPM package whose header sections hold MIB mebibytes in all, for the scan's
// memory over URLs (see remote_memory.sh):
//   big_header_package PATH MIB
// The bytes are one binary entry of an unused tag in each section (the signature's store and
// the main header's, each below the reader's 32 MiB limit), so the package's line is short and
// the memory of a scan is that of the header bytes alone.
#include <cstdio>
#include <string>

#include "kit/files.h"
#include "kit/rpm_image_builder.h"

namespace {

using testkit::DataType;
using testkit::SignatureTag;
using testkit::Tag;

// A tag that neither section's readers look at.
constexpr std::uint32_t kUnusedTag = 9999;

testkit::Bytes bigHeaderPackage(std::size_t bytes) {
  const std::size_t inSignature = bytes / 2;
  testkit::PackageBuilder package;
  package.signature().addBytes(static_cast<SignatureTag>(kUnusedTag), DataType::kBin,
                               testkit::Bytes(inSignature, 0x5a));
  package.header()
      .addString(Tag::kName, "big-header")
      .addString(Tag::kVersion, "1.0")
      .addIntegers(Tag::kBuildTime, DataType::kInt32, {86400})
      .addBytes(static_cast<Tag>(kUnusedTag), DataType::kBin,
                testkit::Bytes(bytes - inSignature, 0xa5));
  return package.build();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: big_header_package PATH MIB\n");
    return 2;
  }
  const std::size_t mebibytes = std::stoul(argv[2]);
  if (mebibytes == 0 || mebibytes > 62) {
    std::fprintf(stderr, "big_header_package: MIB must be 1 to 62\n");
    return 2;
  }
  if (!testkit::writeFile(argv[1], bigHeaderPackage(mebibytes << 20))) {
    std::fprintf(stderr, "big_header_package: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
