// The repository index: repomd.xml, the primary file's entries and what in them is the
// repository's word (numbers, texts, tokens), locations, header ranges, and the comparison of
// an entry with a package's header. The compressed formats are read end to end, on
// createrepo_c's files, by repository_test.py.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The span points into the text and copies nothing, so the text must outlive each use of the span.
// A temporary string passed here lasts until the end of the full expression that holds the call.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The values around the wanted ones are there to be mistaken for them: the filelists entry comes
// first with its own checksum and location, and the open-checksum stands beside the checksum. The
// checksum also has blanks around it and capital letters.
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
  // The blanks around the text are dropped but its capitals are kept. checkPrimary then ignores
  // case, so 163ac93e matches while 163ac93f does not, and its message quotes both sums as they
  // were written.
  EXPECT_EQ(primary->checksum, "163AC93E");
  EXPECT_TRUE(pkgpeek::repo::checkPrimary(*primary, "163ac93e"));
  const auto mismatch = pkgpeek::repo::checkPrimary(*primary, "163ac93f");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text,
            "the primary file's sha256 checksum is 163ac93f, repomd.xml says 163AC93E");

  // An empty failure means that the document must be refused but the wording is left open. The
  // 9000 letters go past the limit of 8192 for one text, and that is reported even though the
  // document is also unfinished.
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
    // The output is cut to 60 characters because one of the documents carries a text of 9000.
    ASSERT_FALSE(result) << c.document.substr(0, 60);
    // The empty case is the entity document, whose message comes from expat and is not pinned
    // here. There a is ten letters and each later entity is ten of the one before, so h alone
    // would be 10^8 letters.
    if (!c.failure.empty()) {
      EXPECT_EQ(result.error().text, c.failure);
    }
  }
}

// The primary's <size>, which bounds its download: a number of 64 bits, else absent; another
// file's size is not the primary's.
TEST(Repomd, TakesThePrimarysSizeWhenItIsANumber) {
  // Puts the element under test between two decoys: the other file's size of 7 before it and the
  // primary's open-size of 99 after it. If either were taken for the size, the cases that expect
  // no value would show 7 or 99.
  const auto withSize = [](const std::string& size) {
    return "<repomd><data type=\"other\"><size>7</size></data><data type=\"primary\">"
           "<checksum type=\"sha256\">ab</checksum><location href=\"p.gz\"/>" +
           size + "<open-size>99</open-size></data></repomd>";
  };
  // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more must give no value
  // rather than wrap to 0. Blanks and newlines around the digits are allowed, but a sign, a unit
  // or an empty text is not.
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
    // A bad size does not fail the document. Even 9000 digits only leave the size absent, whereas
    // a checksum of that length is an error.
    ASSERT_TRUE(primary) << primary.error().text;
    // The text before the size element is 129 characters long, so 160 show where the element
    // starts without printing 9000 digits.
    EXPECT_EQ(primary->size, c.size) << c.document.substr(0, 160);
  }
}

// A primary file of the packages given, as a plain (uncompressed) file.
class Primary : public ::testing::Test {
 protected:
  // fd_ is -1 when nothing is open. A test that closes it must set it back to -1, or the same
  // descriptor number would be closed a second time here. The result of unlink is ignored.
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }

  // The entries of a primary file with these bytes, or the failure that ended them.
  std::vector<PackageEntry> read(const std::string& bytes, std::string* failure = nullptr) {
    EXPECT_TRUE(testkit::writeFile(path_, bytes));
    // Unlike readFile, this overwrites fd_ without closing it, so a test that calls read more than
    // once closes the old descriptor between calls.
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    auto reader = pkgpeek::repo::PrimaryReader::open(fd_);
    EXPECT_TRUE(reader);
    std::vector<PackageEntry> entries;
    // next() has three outcomes: an error, an empty optional at the end of the file, or an entry.
    // Hence the two levels of dereference below.
    for (;;) {
      auto entry = (*reader)->next();
      if (!entry) {
        // Without a failure string the error is dropped and just the entries before it are
        // returned, so such a caller has to check their number. The string is left as it was when
        // the reading succeeds.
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

  // The entries of the file at path_ as it is, read with repomd.xml's open-size, or the
  // failure that ended them.
  std::vector<PackageEntry> readFile(std::optional<std::uint64_t> openSize, std::string* failure) {
    // Closing the earlier descriptor lets a test call this again and again on one file; each call
    // opens it anew and so reads from its first byte.
    if (fd_ >= 0) close(fd_);
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    auto reader = pkgpeek::repo::PrimaryReader::open(fd_, openSize);
    EXPECT_TRUE(reader);
    std::vector<PackageEntry> entries;
    // Cleared on each call, so an empty string afterwards means that the entries ended without an
    // error.
    failure->clear();
    if (!reader) return entries;
    for (;;) {
      auto entry = (*reader)->next();
      if (!entry) *failure = entry.error().text;
      if (!entry || !*entry) return entries;
      entries.push_back(std::move(**entry));
    }
  }

  // The process id keeps test processes that run at the same time from writing to one another's
  // file.
  std::string path_ = testing::TempDir() + "primary-" + std::to_string(getpid()) + ".xml";
  int fd_ = -1;
};

TEST_F(Primary, TakesEachEntrysFieldsAndDoubtsItsNumbers) {
  // Decoys again: a name inside the summary, a file time beside the build time and an installed
  // size beside the package size.
  const std::string full = package(
      "<name>alpha</name><arch>noarch</arch><version epoch=\"2\" ver=\"1.0\" rel=\"1.fc40\"/>"
      "<summary><name>not the name</name></summary>"
      "<time file=\"5\" build=\"1797565172\"/><size package=\"6405\" installed=\"3\"/>"
      "<location xml:base=\"https://m.example/p\" href=\"a/alpha.rpm\"/>"
      "<format><rpm:provides><rpm:entry name=\"alpha\"/></rpm:provides>"
      "<rpm:header-range start=\"4504\" end=\"6025\"/></format>");
  // In order: not a number, negative, empty because start equals end, too large for 64 bits, an
  // end one past 2^30, and a leading blank. The blank is refused here, though the text of a size
  // element in repomd.xml may have blanks around it.
  const std::vector<std::string> badRanges = {
      "start=\"4504\" end=\"x\"",       "start=\"-1\" end=\"6025\"",
      "start=\"6025\" end=\"6025\"",    "start=\"0\" end=\"99999999999999999999999\"",
      "start=\"0\" end=\"1073741825\"", "start=\" 1\" end=\"2\""};
  std::string packages = full;
  // One package for each bad range, after alpha, so entries[i] belongs to badRanges[i - 1]. The
  // build time 12x and the size 2^64 are bad in each of them too.
  for (const std::string& range : badRanges) {
    packages += package(
        "<name>b</name><time build=\"12x\"/><size package=\"18446744073709551616\"/>"
        "<format><rpm:header-range " +
        range + "/></format>");
  }
  const auto entries = read(document(packages));
  // Bad numbers cost an entry those fields, not its place in the list. This count also shows that
  // no failure ended the reading early, since read was given no string to report one in.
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
  // The entry's own base replaces the repository's root, and a slash is put between base and href.
  EXPECT_EQ(pkgpeek::repo::packageLocation("http://r.example/repo", alpha),
            "https://m.example/p/a/alpha.rpm");
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_FALSE(entries[i].headerRange) << badRanges[i - 1];
    EXPECT_FALSE(entries[i].buildTime);
    EXPECT_FALSE(entries[i].packageSize);
  }
}

TEST_F(Primary, FailuresEndTheEntries) {
  // entries counts the packages handed out before the failure: in the first case a is complete and
  // is returned, and the broken package after it ends the reading. A name of 8193 bytes is one
  // past the limit.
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
    // read opens a new descriptor for each case; resetting fd_ keeps TearDown from closing the
    // last one twice.
    close(fd_);
    fd_ = -1;
  }
}

TEST_F(Primary, ACompressedFileCutShortFails) {
  const std::string xml = document(package("<name>a</name>") + package("<name>b</name>"));
  ASSERT_TRUE(testkit::writeFile(path_, xml));
  // gzip replaces path_ with path_.gz. The rename below moves the cut file back to path_, where
  // TearDown removes it. The reader is given a descriptor and no name, so the .xml ending cannot
  // mislead it.
  ASSERT_EQ(std::system(("gzip -f -n " + path_).c_str()), 0);
  const std::string gz = path_ + ".gz";
  // With -n the gzip header is 10 bytes, so a cut at 30 falls inside the compressed data.
  ASSERT_EQ(truncate(gz.c_str(), 30), 0);
  ASSERT_EQ(rename(gz.c_str(), path_.c_str()), 0);
  fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  auto reader = pkgpeek::repo::PrimaryReader::open(fd_);
  ASSERT_TRUE(reader);
  // Opening the cut file succeeds; the failure comes with the first next(), before any entry.
  auto entry = (*reader)->next();
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().text, "primary file: the gzip data is cut short");
}

TEST(Locations, JoinAndStayInside) {
  PackageEntry entry;
  // location is the joined address and inside is the verdict on href alone, without root or base.
  // A leading slash or a ".." component is outside, but "..b.rpm" is an ordinary file name. A full
  // URL as href replaces root and base and counts as inside.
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
  // The end is rounded up to a multiple of 8: 6025 becomes 6032, 6032 is one already and stays,
  // and 6033 becomes 6040.
  EXPECT_EQ(pkgpeek::repo::headerFetchBytes({4504, 6032}), 6032U);
  EXPECT_EQ(pkgpeek::repo::headerFetchBytes({4504, 6033}), 6040U);

  auto package = pkgpeek::rpm::openPackage("samples/pkgpeek-sample-1.0-1.noarch.rpm");
  ASSERT_TRUE(package) << package.error().text;
  const auto range = pkgpeek::repo::headerRangeOf(*package);
  // The count runs from the first byte of the file, not from the header's start, which is why the
  // read below is at offset 0.
  std::vector<std::uint8_t> bytes(pkgpeek::repo::headerFetchBytes(range));
  const int fd = open("samples/pkgpeek-sample-1.0-1.noarch.rpm", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(fd);
  // The reader, given just these bytes, must ask for exactly this many. A larger extent would mean
  // that the fetch is too short, a smaller one that it takes more than is needed.
  const auto extent = pkgpeek::rpm::headerExtent(bytes);
  EXPECT_TRUE(extent.known);
  EXPECT_EQ(extent.bytes, bytes.size());
  // The package opens from the fetched bytes alone, without the payload that follows them.
  EXPECT_TRUE(pkgpeek::rpm::openPackage(bytes, "sample"));
}

TEST(Comparison, NamesEachFieldOnWhichPrimaryAndHeaderDisagree) {
  auto package = pkgpeek::rpm::openPackage("samples/pkgpeek-sample-1.0-1.noarch.rpm");
  ASSERT_TRUE(package) << package.error().text;
  const auto metadata = pkgpeek::rpm::readMetadata(*package);
  // An entry that agrees with the header in every field compared; each case below changes a copy
  // of it, so one case cannot affect the next.
  PackageEntry agreeing;
  agreeing.name = metadata.name;
  agreeing.arch = metadata.architecture;
  agreeing.epoch = "0";
  agreeing.version = metadata.version;
  agreeing.release = metadata.release;
  agreeing.buildTime = static_cast<std::uint32_t>(metadata.buildTime.value_or(0));
  // The size is made up. It is compared with the fileSize that each case passes, not with the
  // sample file's real size.
  agreeing.packageSize = 7000;
  agreeing.headerRange = pkgpeek::repo::headerRangeOf(*package);
  ASSERT_FALSE(metadata.epoch);  // the sample has none: "0" agrees with it

  using Change = void (*)(PackageEntry&);
  // fields must match in order as well as content. Without a fileSize the package size is not
  // reported. A build time, header range or package size missing from the entry counts as a
  // disagreement, whereas an empty epoch agrees with a header that has none.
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

// Nesting takes expat's memory in proportion to its depth: past kMaxDepth it is refused, in
// repomd.xml as in the primary file, closed or not.
TEST_F(Primary, ElementsNestedTooDeepAreRefused) {
  // Writes depth opening tags, and as many closing ones if closed is set; otherwise the second
  // loop does not run.
  const auto nested = [](int depth, bool closed) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a>";
    for (int i = 0; closed && i < depth; ++i) text += "</a>";
    return text;
  };
  // The root element counts as a level: most - 1 elements inside it reach the limit exactly and
  // pass, and most elements go one past it. The expected text spells the limit out as 256, so it
  // has to change along with kMaxDepth.
  const int most = pkgpeek::repo::kMaxDepth;
  const std::string deep = "elements are nested more than 256 deep";
  const struct {
    int depth;  // inside the root element
    bool closed;
    std::string failure;
  } cases[] = {
      {most - 1, true, ""},
      {most, true, deep},
      {3000000, false, deep},
  };
  std::string failure;
  for (const auto& c : cases) {
    const std::string primary =
        package("<name>a</name>") + nested(c.depth, c.closed) + package("<name>b</name>");
    // Package a stands before the nested elements and b after them: both are returned when the
    // depth is allowed, and only a when it is refused.
    EXPECT_EQ(read(document(primary), &failure).size(), c.failure.empty() ? 2U : 1U) << c.depth;
    EXPECT_EQ(failure, c.failure.empty() ? "" : "primary file: " + c.failure) << c.depth;
    close(fd_);
    fd_ = -1;
    // read leaves the string alone when it succeeds, so a failure from this case would otherwise
    // still be there in the next.
    failure.clear();

    // The nested elements come before the primary's data and have nothing to do with it, yet their
    // depth refuses the whole document.
    const std::string repomd = "<repomd>" + nested(c.depth, c.closed) +
                               "<data type=\"primary\"><checksum type=\"sha256\">ab</checksum>"
                               "<location href=\"p.gz\"/></data></repomd>";
    const auto result = pkgpeek::repo::readRepomd(bytesOf(repomd));
    EXPECT_EQ(result ? "" : result.error().text,
              c.failure.empty() ? "" : "repomd.xml: " + c.failure)
        << c.depth;
  }
}

TEST(Repomd, TakesTheOpenSizeAndChecksumTypesInAnyCase) {
  const auto repomd = [](const std::string& inside) {
    return "<repomd><data type=\"primary\"><location href=\"p.gz\"/>" + inside + "</data></repomd>";
  };
  // An empty openSize leaves the element out. A bad number makes it absent without failing the
  // document, but "0" is taken as the value 0. An unknown checksum type such as sha3 is still
  // read; it is primaryAlgorithm that gives no algorithm for it.
  const struct {
    std::string type;
    std::string openSize;  // the element's text
    std::optional<std::uint64_t> taken;
    bool known;
  } cases[] = {
      {"sha256", " 1234 ", 1234, true},
      {"SHA256", "", std::nullopt, true},
      {"Sha1", "12x", std::nullopt, true},
      {"SHA512", "18446744073709551616", std::nullopt, true},
      {"sha3", "0", 0, false},
  };
  for (const auto& c : cases) {
    const std::string document =
        repomd("<checksum type=\"" + c.type + "\">ab</checksum>" +
               (c.openSize.empty() ? "" : "<open-size>" + c.openSize + "</open-size>"));
    const auto primary = pkgpeek::repo::readRepomd(bytesOf(document));
    ASSERT_TRUE(primary) << primary.error().text;
    EXPECT_EQ(primary->openSize, c.taken) << c.openSize;
    const auto algorithm = pkgpeek::repo::primaryAlgorithm(*primary);
    EXPECT_EQ(static_cast<bool>(algorithm), c.known) << c.type;
  }
  // Another element's open-size is not the primary's.
  const auto other = pkgpeek::repo::readRepomd(
      bytesOf("<repomd><data type=\"other\"><open-size>5</open-size></data>" +
              repomd("<checksum type=\"sha256\">ab</checksum>").substr(8)));
  ASSERT_TRUE(other) << other.error().text;
  EXPECT_FALSE(other->openSize);
}

// A small compressed file may open to gigabytes: the bytes decompressed stop at the open-size
// repomd.xml gives, and at kMaxPrimaryOpenBytes without one.
TEST_F(Primary, DecompressedBytesAreBounded) {
  const std::string xml = document(package("<name>a</name>") + package("<name>b</name>"));
  ASSERT_TRUE(testkit::writeFile(path_, xml));
  ASSERT_EQ(std::system(("gzip -f -n " + path_ + " && mv " + path_ + ".gz " + path_).c_str()), 0);
  const std::string over = "primary file: opens to more than " + std::to_string(xml.size() - 1) +
                           " bytes, the open-size repomd.xml gives";
  // An open-size equal to the length of the XML is enough; one byte less fails, with no entry
  // returned. An open-size of 0 is a limit of nothing, not a missing limit, and one above
  // kMaxPrimaryOpenBytes does not by itself refuse a small file.
  const struct {
    std::optional<std::uint64_t> openSize;
    std::size_t entries;
    std::string failure;
  } cases[] = {
      {std::nullopt, 2, ""},
      {xml.size(), 2, ""},
      {xml.size() - 1, 0, over},
      {0, 0, "primary file: opens to more than 0 bytes, the open-size repomd.xml gives"},
      {pkgpeek::repo::kMaxPrimaryOpenBytes * 2, 2, ""},
  };
  std::string failure;
  for (const auto& c : cases) {
    EXPECT_EQ(readFile(c.openSize, &failure).size(), c.entries);
    EXPECT_EQ(failure, c.failure);
  }

  // The cases above need only gzip and have already run by now; the skip covers just the part
  // below.
  if (std::system("command -v zstd >/dev/null") != 0) GTEST_SKIP() << "zstd is not installed";
  // The packages, then blanks past the cap in frames of 64 MiB that zstd packs into a few
  // kilobytes each, then the end.
  const std::string end = "</metadata>";
  // The closing tag is held back so that the blanks fall inside the root element, where XML allows
  // them.
  const std::string start = xml.substr(0, xml.size() - end.size());
  // 67108864 is 2^26, so the shift by 26 gives the number of frames that fit in the cap. When the
  // cap is a multiple of 64 MiB the blanks alone fill it, and the bytes of the packages before
  // them take the total over. Frames of zstd placed one after another decode as one stream. The
  // single quotes hold because the XML uses only double ones.
  const std::string frames = "{ printf '%s' '" + start +
                             "' | zstd -q -c; head -c 67108864 /dev/zero | tr '\\0' ' ' | "
                             "zstd -q -c > " +
                             path_ + ".blank; for i in $(seq " +
                             std::to_string(pkgpeek::repo::kMaxPrimaryOpenBytes >> 26) +
                             "); do cat " + path_ + ".blank; done; printf '%s' '" + end +
                             "' | zstd -q -c; } > " + path_ + " && rm " + path_ + ".blank";
  ASSERT_EQ(std::system(frames.c_str()), 0) << frames;
  // Both packages come before the blanks and are returned before the cap is reached. The message
  // does not mention an open-size, since none was given.
  EXPECT_EQ(readFile(std::nullopt, &failure).size(), 2U);
  EXPECT_EQ(failure, "primary file: opens to more than " +
                         std::to_string(pkgpeek::repo::kMaxPrimaryOpenBytes) + " bytes");
}

// A compressed file of many pieces, whose decoder stops with input left over whenever its
// output is full: what it left is decoded before more is read, in every format.
TEST_F(Primary, CompressedFilesOfManyPiecesAreReadWhole) {
  std::string packages;
  // A fixed seed gives the same file on every run, and the multiplication wraps modulo 2^64, as
  // unsigned arithmetic is defined to do.
  std::uint64_t state = 42;
  constexpr int kEntries = 12000;
  for (int i = 0; i < kEntries; ++i) {
    std::string name = "p" + std::to_string(i) + "-";
    for (int j = 0; j < 24; ++j) {
      state = state * 6364136223846793005U + 1442695040888963407U;
      // The top four bits give 0 to 15, the letters a to p. At 4 bits a letter, 24 letters hold
      // about 12 bytes that do not compress, or some 144,000 over 12000 names, while the repeated
      // summaries shrink to little and make the output much larger than the input.
      name += static_cast<char>('a' + (state >> 60));
    }
    packages += package("<name>" + name + "</name><summary>the same words for each</summary>");
  }
  const std::string xml = document(packages);
  for (const std::string tool : {"gzip", "xz", "bzip2", "zstd"}) {
    // A tool that is not installed is passed over, and the other formats are still tested.
    if (std::system(("command -v " + tool + " >/dev/null").c_str()) != 0) continue;
    ASSERT_TRUE(testkit::writeFile(path_ + ".in", xml));
    ASSERT_EQ(std::system((tool + " -c " + path_ + ".in > " + path_).c_str()), 0);
    struct stat status {};
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    // Were the compressed file no larger than one piece, the reader would never have to go back
    // for more input and this test would show nothing.
    ASSERT_GT(status.st_size, static_cast<off_t>(pkgpeek::repo::kPieceBytes)) << tool;
    std::string failure;
    const auto entries = readFile(std::nullopt, &failure);
    EXPECT_EQ(failure, "") << tool;
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kEntries)) << tool;
    // The last name, which starts with "p11999-", shows that the end of the file was reached with
    // its entries in order.
    EXPECT_TRUE(entries.back().name.starts_with("p" + std::to_string(kEntries - 1) + "-"));
    // TearDown removes only path_, so the uncompressed copy has to be removed here.
    unlink((path_ + ".in").c_str());
  }
}

TEST(Locations, APathJoinedToAUrlIsPercentEncoded) {
  PackageEntry entry;
  // The encoding depends on the address joined to: with an https base over a local root the href
  // is encoded, and with a local base or root it stays as it is. A percent sign is itself encoded,
  // so "%41" becomes "%2541" and still names the file "%41", not "A". Left bare, "#" and "?" would
  // start a fragment or a query. Bytes outside ASCII are encoded one by one.
  const struct {
    std::string root, base, href, location;
  } cases[] = {
      {"http://127.0.0.1/repo", "", "a b.rpm", "http://127.0.0.1/repo/a%20b.rpm"},
      {"http://127.0.0.1/repo", "", "Packages/%41.rpm", "http://127.0.0.1/repo/Packages/%2541.rpm"},
      {"http://127.0.0.1/repo", "", "pk#c.rpm", "http://127.0.0.1/repo/pk%23c.rpm"},
      {"http://127.0.0.1/repo", "", "q?.rpm", "http://127.0.0.1/repo/q%3F.rpm"},
      {"http://127.0.0.1/repo", "", "\xc3\xa9\x01\x7f\"<>\\^`{|}.rpm",
       "http://127.0.0.1/repo/%C3%A9%01%7F%22%3C%3E%5C%5E%60%7B%7C%7D.rpm"},
      {"http://127.0.0.1/repo", "", "a-z_A.Z~0!$&'()*+,;=:@/b.rpm",
       "http://127.0.0.1/repo/a-z_A.Z~0!$&'()*+,;=:@/b.rpm"},
      {"/srv/repo", "https://127.0.0.1:8443/pool/", "a b#.rpm",
       "https://127.0.0.1:8443/pool/a%20b%23.rpm"},
      {"/srv/repo", "", "a b#%41?.rpm", "/srv/repo/a b#%41?.rpm"},
      {"/srv/repo", "/srv/repo/x", "a b.rpm", "/srv/repo/x/a b.rpm"},
  };
  for (const auto& c : cases) {
    entry.base = c.base;
    entry.href = c.href;
    EXPECT_EQ(pkgpeek::repo::packageLocation(c.root, entry), c.location) << c.href;
  }
}

// createrepo_c writes "src" as the arch of every source package, nosrc ones too, whose header
// holds the arch they were built on.
TEST(Comparison, ASourcePackagesArchIsSrc) {
  auto source = pkgpeek::rpm::openPackage(
      "tests/data/packages/mock/mock/integration-tests/test-E-1.1-0.src.rpm");
  auto binary = pkgpeek::rpm::openPackage("samples/pkgpeek-sample-1.0-1.noarch.rpm");
  ASSERT_TRUE(source) << source.error().text;
  ASSERT_TRUE(binary) << binary.error().text;
  const auto sourceMetadata = pkgpeek::rpm::readMetadata(*source);
  // A source package names no source package of its own; this checks that the file is one before
  // the cases rely on it.
  ASSERT_TRUE(sourceMetadata.sourceRpm.empty());
  // For a source package both "src" and the arch in its header agree, but "nosrc" does not. The
  // last case shows that "src" is not accepted for a binary package. The packages are held by
  // reference and outlive the table.
  const struct {
    const pkgpeek::rpm::Package& package;
    std::string arch;
    bool agrees;
  } cases[] = {
      {*source, "src", true},
      {*source, std::string(sourceMetadata.architecture), true},
      {*source, "nosrc", false},
      {*binary, "src", false},
  };
  for (const auto& c : cases) {
    const auto metadata = pkgpeek::rpm::readMetadata(c.package);
    PackageEntry entry;
    entry.name = metadata.name;
    entry.arch = c.arch;
    // An entry writes a missing epoch as an empty string, which agrees with a header that has
    // none.
    entry.epoch = metadata.epoch ? std::to_string(*metadata.epoch) : "";
    entry.version = metadata.version;
    entry.release = metadata.release;
    const auto fields = pkgpeek::repo::disagreements(entry, c.package, std::nullopt);
    // Only arch is looked for, because the entry is given no build time or header range and other
    // fields may be listed as well.
    EXPECT_EQ(std::find(fields.begin(), fields.end(), "arch") == fields.end(), c.agrees) << c.arch;
  }
}

}  // namespace
