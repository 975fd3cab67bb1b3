// The repository index: repomd.xml, the primary file's entries and what in them is the
// repository's word (numbers, texts, tokens), locations, header ranges, and the comparison of
// an entry with a package's header. The compressed formats are read end to end, on
// createrepo_c's files, by repository_test.py.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kit/files.h"
#include "pkgpeek/rpm/metadata.h"
#include "pkgpeek/rpm/package.h"
#include "pkgpeek/rpm/reader.h"
#include "repo/comparison.h"
#include "repo/index.h"

namespace {

using pkgpeek::repo::PackageEntry;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view kRepomd = R"(<?xml version="1.0" encoding="UTF-8"?>
<repomd xmlns="http://linux.duke.edu/metadata/repo" xmlns:rpm="http://linux.duke.edu/metadata/rpm">
  <data type="filelists">
    <checksum type="sha256">aaaa</checksum>
    <location href="repodata/filelists.xml.gz"/>
  </data>
  <data type="primary">
    <checksum type="sha256"> 163AC93E </checksum>
    <open-checksum type="sha256">bbbb</open-checksum>
    <location xml:base="http://mirror.example/x/" href="repodata/1-primary.xml.zst"/>
  </data>
</repomd>)";

TEST(Repomd, NamesThePrimaryFileOrSaysWhatIsMissing) {
  auto primary = pkgpeek::repo::readRepomd(bytesOf(kRepomd));
  ASSERT_TRUE(primary) << primary.error().text;
  EXPECT_EQ(primary->href, "repodata/1-primary.xml.zst");
  EXPECT_EQ(primary->base, "http://mirror.example/x/");
  EXPECT_EQ(primary->checksumType, "sha256");
  EXPECT_EQ(primary->checksum, "163AC93E");
  EXPECT_TRUE(pkgpeek::repo::checkPrimary(*primary, "163ac93e"));
  const auto mismatch = pkgpeek::repo::checkPrimary(*primary, "163ac93f");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text,
            "the primary file's sha256 checksum is 163ac93f, repomd.xml says 163AC93E");

  const struct {
    std::string document;
    std::string failure;
  } cases[] = {
      {"<repomd><data type=\"other\"/></repomd>", "repomd.xml: names no primary file"},
      {"<repomd><data type=\"primary\"><checksum type=\"sha256\">ab</checksum></data></repomd>",
       "repomd.xml: the primary file has no location"},
      {"<repomd><data type=\"primary\"><location href=\"p.gz\"/></data></repomd>",
       "repomd.xml: the primary file has no checksum"},
      {"<repomd><data type=\"primary\">", "repomd.xml: line 1: no element found"},
      {"<repomd><data type=\"primary\"><checksum>" + std::string(9000, 'a') + "</checksum>",
       "repomd.xml: a checksum is longer than 8192 bytes"},
      // An entity that expands a billion times is refused by expat, not expanded.
      {"<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;"
       "&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;"
       "&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;"
       "&g;&g;&g;\">]><repomd><data type=\"primary\"><checksum>&h;&h;&h;</checksum></data>"
       "</repomd>",
       ""},
  };
  for (const auto& c : cases) {
    const auto result = pkgpeek::repo::readRepomd(bytesOf(c.document));
    ASSERT_FALSE(result) << c.document.substr(0, 60);
    if (!c.failure.empty()) {
      EXPECT_EQ(result.error().text, c.failure);
    }
  }
}

// The primary's <size>, which bounds its download: a number of 64 bits, else absent; another
// file's size is not the primary's.
TEST(Repomd, TakesThePrimarysSizeWhenItIsANumber) {
  const auto withSize = [](const std::string& size) {
    return "<repomd><data type=\"other\"><size>7</size></data><data type=\"primary\">"
           "<checksum type=\"sha256\">ab</checksum><location href=\"p.gz\"/>" +
           size + "<open-size>99</open-size></data></repomd>";
  };
  const struct {
    std::string document;
    std::optional<std::uint64_t> size;
  } cases[] = {
      {withSize("<size>1234</size>"), 1234},
      {withSize("<size>\n  1234\n</size>"), 1234},
      {withSize("<size>18446744073709551615</size>"), UINT64_MAX},
      {withSize(""), std::nullopt},
      {withSize("<size>18446744073709551616</size>"), std::nullopt},
      {withSize("<size>-1</size>"), std::nullopt},
      {withSize("<size>12 kB</size>"), std::nullopt},
      {withSize("<size></size>"), std::nullopt},
      {withSize("<size>" + std::string(9000, '1') + "</size>"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto primary = pkgpeek::repo::readRepomd(bytesOf(c.document));
    ASSERT_TRUE(primary) << primary.error().text;
    EXPECT_EQ(primary->size, c.size) << c.document.substr(0, 160);
  }
}

// A primary file of the packages given, as a plain (uncompressed) file.
class Primary : public ::testing::Test {
 protected:
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }

  // The entries of a primary file with these bytes, or the failure that ended them.
  std::vector<PackageEntry> read(const std::string& bytes, std::string* failure = nullptr) {
    EXPECT_TRUE(testkit::writeFile(path_, bytes));
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    auto reader = pkgpeek::repo::PrimaryReader::open(fd_);
    EXPECT_TRUE(reader);
    std::vector<PackageEntry> entries;
    for (;;) {
      auto entry = (*reader)->next();
      if (!entry) {
        if (failure != nullptr) *failure = entry.error().text;
        return entries;
      }
      if (!*entry) return entries;
      entries.push_back(std::move(**entry));
    }
  }

  static std::string package(const std::string& inside) {
    return "<package type=\"rpm\">" + inside + "</package>";
  }
  static std::string document(const std::string& packages) {
    return "<?xml version=\"1.0\"?>\n<metadata xmlns=\"http://linux.duke.edu/metadata/common\" "
           "xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\">" +
           packages + "</metadata>";
  }

  std::string path_ = testing::TempDir() + "primary-" + std::to_string(getpid()) + ".xml";
  int fd_ = -1;
};

TEST_F(Primary, TakesEachEntrysFieldsAndDoubtsItsNumbers) {
  const std::string full = package(
      "<name>alpha</name><arch>noarch</arch><version epoch=\"2\" ver=\"1.0\" rel=\"1.fc40\"/>"
      "<summary><name>not the name</name></summary>"
      "<time file=\"5\" build=\"1797565172\"/><size package=\"6405\" installed=\"3\"/>"
      "<location xml:base=\"https://m.example/p\" href=\"a/alpha.rpm\"/>"
      "<format><rpm:provides><rpm:entry name=\"alpha\"/></rpm:provides>"
      "<rpm:header-range start=\"4504\" end=\"6025\"/></format>");
  const std::vector<std::string> badRanges = {
      "start=\"4504\" end=\"x\"",       "start=\"-1\" end=\"6025\"",
      "start=\"6025\" end=\"6025\"",    "start=\"0\" end=\"99999999999999999999999\"",
      "start=\"0\" end=\"1073741825\"", "start=\" 1\" end=\"2\""};
  std::string packages = full;
  for (const std::string& range : badRanges) {
    packages += package(
        "<name>b</name><time build=\"12x\"/><size package=\"18446744073709551616\"/>"
        "<format><rpm:header-range " +
        range + "/></format>");
  }
  const auto entries = read(document(packages));
  ASSERT_EQ(entries.size(), 1 + badRanges.size());
  const PackageEntry& alpha = entries[0];
  EXPECT_EQ(alpha.name, "alpha");  // not the summary's element of that name
  EXPECT_EQ(alpha.arch, "noarch");
  EXPECT_EQ(alpha.epoch, "2");
  EXPECT_EQ(alpha.version, "1.0");
  EXPECT_EQ(alpha.release, "1.fc40");
  EXPECT_EQ(alpha.buildTime, 1797565172U);
  EXPECT_EQ(alpha.packageSize, 6405U);
  EXPECT_EQ(alpha.href, "a/alpha.rpm");
  EXPECT_EQ(alpha.base, "https://m.example/p");
  ASSERT_TRUE(alpha.headerRange);
  EXPECT_EQ(alpha.headerRange->start, 4504U);
  EXPECT_EQ(alpha.headerRange->end, 6025U);
  EXPECT_EQ(pkgpeek::repo::packageLocation("http://r.example/repo", alpha),
            "https://m.example/p/a/alpha.rpm");
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_FALSE(entries[i].headerRange) << badRanges[i - 1];
    EXPECT_FALSE(entries[i].buildTime);
    EXPECT_FALSE(entries[i].packageSize);
  }
}

TEST_F(Primary, FailuresEndTheEntries) {
  const struct {
    std::string bytes;
    std::size_t entries;
    std::string failure;
  } cases[] = {
      {document(package("<name>a</name>") + "<package><name>b</name></oops>"), 1,
       "primary file: line 2: mismatched tag"},
      {document(package("<name>" + std::string(8193, 'n') + "</name>")), 0,
       "primary file: a package's name is longer than 8192 bytes"},
      // expat holds a tag whole: one longer than 1 MiB is refused before it ends.
      {document(package("<location href=\"" + std::string(3 << 20, 'h'))), 0,
       "primary file: an XML token is longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    std::string failure;
    EXPECT_EQ(read(c.bytes, &failure).size(), c.entries);
    EXPECT_EQ(failure, c.failure);
    close(fd_);
    fd_ = -1;
  }
}

TEST_F(Primary, ACompressedFileCutShortFails) {
  const std::string xml = document(package("<name>a</name>") + package("<name>b</name>"));
  ASSERT_TRUE(testkit::writeFile(path_, xml));
  ASSERT_EQ(std::system(("gzip -f -n " + path_).c_str()), 0);
  const std::string gz = path_ + ".gz";
  ASSERT_EQ(truncate(gz.c_str(), 30), 0);
  ASSERT_EQ(rename(gz.c_str(), path_.c_str()), 0);
  fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  auto reader = pkgpeek::repo::PrimaryReader::open(fd_);
  ASSERT_TRUE(reader);
  auto entry = (*reader)->next();
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().text, "primary file: the gzip data is cut short");
}

TEST(Locations, JoinAndStayInside) {
  PackageEntry entry;
  const struct {
    std::string root, base, href, location;
    bool inside;
  } cases[] = {
      {"/srv/repo", "", "Packages/a.rpm", "/srv/repo/Packages/a.rpm", true},
      {"http://h/repo", "", "a.rpm", "http://h/repo/a.rpm", true},
      {"http://h/repo", "http://m/pool", "/a.rpm", "http://m/pool/a.rpm", false},
      {"http://h/repo", "http://m/pool/", "a.rpm", "http://m/pool/a.rpm", true},
      {"http://h/repo", "", "https://else/a.rpm", "https://else/a.rpm", true},
      {"/srv/repo", "", "../../etc/x.rpm", "/srv/repo/../../etc/x.rpm", false},
      {"/srv/repo", "", "a/../b.rpm", "/srv/repo/a/../b.rpm", false},
      {"/srv/repo", "", "a/..b.rpm", "/srv/repo/a/..b.rpm", true},
  };
  for (const auto& c : cases) {
    entry.base = c.base;
    entry.href = c.href;
    EXPECT_EQ(pkgpeek::repo::packageLocation(c.root, entry), c.location) << c.href;
    EXPECT_EQ(pkgpeek::repo::staysInside(c.href), c.inside) << c.href;
  }
}

TEST(HeaderRanges, FetchTheHeaderAndThePaddingTheReaderAsksFor) {
  // createrepo_c's ranges: from a header starting at a multiple of 8 to its store's end.
  EXPECT_EQ(pkgpeek::repo::headerFetchBytes({4504, 6025}), 6032U);
  EXPECT_EQ(pkgpeek::repo::headerFetchBytes({4504, 6032}), 6032U);
  EXPECT_EQ(pkgpeek::repo::headerFetchBytes({4504, 6033}), 6040U);

  auto package = pkgpeek::rpm::openPackage("samples/pkgpeek-sample-1.0-1.noarch.rpm");
  ASSERT_TRUE(package) << package.error().text;
  const auto range = pkgpeek::repo::headerRangeOf(*package);
  std::vector<std::uint8_t> bytes(pkgpeek::repo::headerFetchBytes(range));
  const int fd = open("samples/pkgpeek-sample-1.0-1.noarch.rpm", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(fd);
  const auto extent = pkgpeek::rpm::headerExtent(bytes);
  EXPECT_TRUE(extent.known);
  EXPECT_EQ(extent.bytes, bytes.size());
  EXPECT_TRUE(pkgpeek::rpm::openPackage(bytes, "sample"));
}

TEST(Comparison, NamesEachFieldOnWhichPrimaryAndHeaderDisagree) {
  auto package = pkgpeek::rpm::openPackage("samples/pkgpeek-sample-1.0-1.noarch.rpm");
  ASSERT_TRUE(package) << package.error().text;
  const auto metadata = pkgpeek::rpm::readMetadata(*package);
  PackageEntry agreeing;
  agreeing.name = metadata.name;
  agreeing.arch = metadata.architecture;
  agreeing.epoch = "0";
  agreeing.version = metadata.version;
  agreeing.release = metadata.release;
  agreeing.buildTime = static_cast<std::uint32_t>(metadata.buildTime.value_or(0));
  agreeing.packageSize = 7000;
  agreeing.headerRange = pkgpeek::repo::headerRangeOf(*package);
  ASSERT_FALSE(metadata.epoch);  // the sample has none: "0" agrees with it

  using Change = void (*)(PackageEntry&);
  const struct {
    Change change;
    std::optional<std::uint64_t> fileSize;
    std::vector<std::string_view> fields;
  } cases[] = {
      {[](PackageEntry&) {}, 7000, {}},
      {[](PackageEntry&) {}, std::nullopt, {}},
      {[](PackageEntry& e) { e.epoch = ""; }, 7000, {}},
      {[](PackageEntry& e) { e.epoch = "1"; }, 7000, {"epoch"}},
      {[](PackageEntry& e) { e.version += ".1"; }, 7000, {"version"}},
      {[](PackageEntry& e) {
         e.name = "other";
         e.release = "2";
         e.arch = "x86_64";
       },
       7000,
       {"name", "release", "arch"}},
      {[](PackageEntry& e) { e.buildTime.reset(); }, 7000, {"build_time"}},
      {[](PackageEntry& e) { e.headerRange->end += 1; }, 7000, {"header_range"}},
      {[](PackageEntry& e) { e.headerRange.reset(); }, 7000, {"header_range"}},
      {[](PackageEntry&) {}, 7001, {"package_size"}},
      {[](PackageEntry& e) { e.packageSize.reset(); }, 7000, {"package_size"}},
  };
  for (const auto& c : cases) {
    PackageEntry entry = agreeing;
    c.change(entry);
    EXPECT_EQ(pkgpeek::repo::disagreements(entry, *package, c.fileSize), c.fields);
  }
}

}  // namespace
