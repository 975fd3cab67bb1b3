// Header blobs, as installed-package databases store them: every header section of the real
// packages opens as a blob with the package file's metadata, and a damaged blob fails with the
// text a package file holding it fails with, less the lead's version.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/header_blobs.h"
#include "kit/rpm_image_builder.h"
#include "pkgpeek/rpm/package.h"
#include "pkgpeek/rpm/reader.h"

namespace {

using pkgpeek::rpm::ErrorKind;
using testkit::Bytes;

// Compares two ways into the same header bytes: openHeader on a bare blob and openPackage on a
// package file. One test walks the corpus rows marked as readable, takes the blob out of each file
// and compares the metadata. The other builds a small image, damages its blob in one way per case,
// then puts the damaged blob back behind the image's lead and signature to compare the error
// texts.
const std::string kCorpus = PKGPEEK_SOURCE_DIR "/tests/data/packages/";

// Takes the first column of each row whose twelfth is "yes". The first line is dropped unread, and
// a row with fewer than twelve fields is skipped. A list that cannot be opened gives no paths
// rather than an error.
std::vector<std::string> readablePackages() {
  std::ifstream in(kCorpus + "provenance.tsv");
  std::vector<std::string> paths;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (fields.size() > 11 && fields[11] == "yes") paths.push_back(fields[0]);
  }
  return paths;
}

TEST(HeaderBlob, EveryReadableHeaderOpensWithItsPackagesMetadata) {
  const std::vector<std::string> paths = readablePackages();
  // Without this floor a missing list would leave the loop nothing to do, and the test would pass.
  ASSERT_GT(paths.size(), 800u) << "corpus not found from " << kCorpus;
  pkgpeek::rpm::Reader reader({.keepFreedBytes = 4 << 20});
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto file = testkit::readWholeFile(kCorpus + path);
    ASSERT_TRUE(file);
    auto package = pkgpeek::rpm::openPackage(*file, path);
    ASSERT_TRUE(package) << package.error().text;
    auto blob = testkit::headerBlobOf(*file);
    ASSERT_TRUE(blob);
    auto header = reader.openHeader(*blob, path);
    ASSERT_TRUE(header) << header.error().text;
    EXPECT_EQ(testkit::metadataText(*header), testkit::metadataText(*package));
    // A blob has neither signature nor lead, so this count and the major version below are 0.
    EXPECT_EQ(header->signature().entryCount(), 0u);
    EXPECT_EQ(header->header().entryCount(), package->header().entryCount());
    EXPECT_EQ(header->majorVersion(), 0);
  }
}

TEST(HeaderBlob, DamageFailsWithTheFilesTextLessTheLeadVersion) {
  testkit::PackageBuilder builder;
  builder.headerPadding(0);
  builder.header()
      .addString(pkgpeek::rpm::Tag::kName, "name")
      .addStrings(pkgpeek::rpm::Tag::kSummary, pkgpeek::rpm::DataType::kI18nString, {"a", "b"})
      .addIntegers(pkgpeek::rpm::Tag::kBuildTime, pkgpeek::rpm::DataType::kInt32, {7});
  const Bytes image = builder.build();
  const Bytes blob = *testkit::headerBlobOf(image);
  // Where the store begins: 8 bytes of counts and three 16-byte entries, so 56.
  const std::size_t indexEnd = 8 + 3 * 16;
  struct Case {
    const char* what;
    Bytes blob;
    ErrorKind kind;
    const char* text;
  };
  auto cut = [&blob](std::size_t size) { return Bytes(blob.begin(), blob.begin() + size); };
  // Bytes 0 to 3 hold the index count and 4 to 7 the store length, big-endian; an entry is tag,
  // type, offset and count of four bytes each. So 8 + 16 + 7 is the low byte of the second entry's
  // type, and 0x20 at 1 makes the count 0x200003.
  auto with = [&blob](std::size_t at, std::uint8_t value) {
    Bytes changed = blob;
    changed[at] = value;
    return changed;
  };
  Bytes trailing = blob;
  trailing.push_back(0);
  const Case cases[] = {
      {"empty", {}, ErrorKind::kTruncated, "EOF"},
      {"short counts", cut(5), ErrorKind::kTruncated, "RPM header section is incorrect length"},
      {"short index", cut(20), ErrorKind::kTruncated, "index section is incorrect length"},
      {"short store", cut(indexEnd + 2), ErrorKind::kTruncated,
       "header value store is incorrect length"},
      {"store over the limit", with(4, 0x02), ErrorKind::kLimitExceeded,
       "RPM header section is incorrect length"},
      {"index over the limit", with(1, 0x20), ErrorKind::kLimitExceeded,
       "index count exceeds header size"},
      {"offset past the store", with(8 + 16 + 8, 0x7f), ErrorKind::kMalformed,
       "index is out of range"},
      {"unknown data type", with(8 + 16 + 7, 10), ErrorKind::kMalformed, "unknown index data type"},
      {"strings past the store", with(8 + 16 + 15, 9), ErrorKind::kMalformed,
       "string value for index 2 is out of range"},
      {"a byte after the store", trailing, ErrorKind::kMalformed,
       "header blob has bytes after its store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = pkgpeek::rpm::openHeader(c.blob, "blob");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().text, c.text);
    // Fewer than 8 bytes would cut the file's 16-byte record itself, and a byte after the store
    // would be payload there.
    if (c.blob.size() < 8 || c.blob.size() > blob.size()) {
      continue;
    }
    // The same header in a package file fails with the same text and the lead's version.
    Bytes file(image.begin(), image.end() - static_cast<std::ptrdiff_t>(blob.size() + 8));
    // The first half of the header's record; the blob's two counts are the second. The cut above
    // took these 8 bytes off the image together with the blob.
    const Bytes record = {0x8E, 0xAD, 0xE8, 1, 0, 0, 0, 0};
    file.insert(file.end(), record.begin(), record.end());
    file.insert(file.end(), c.blob.begin(), c.blob.end());
    auto asFile = pkgpeek::rpm::openPackage(file, "file");
    ASSERT_FALSE(asFile);
    EXPECT_EQ(asFile.error().text, std::string(c.text) + " (v3.0)");
  }
}

}  // namespace
