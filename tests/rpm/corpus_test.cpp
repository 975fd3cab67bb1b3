// Real packages (tests/data/packages, each cut after its header section): those the
// distribution's rpm reads must open, with the same names, versions and build times as rpm
// printed; the rest must fail with one of the reader's texts.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkgpeek/rpm/package.h"

namespace {

// Two tab-separated tables drive the main test: a manifest saying which packages rpm could read,
// and the field values rpm printed for them. Both are loaded by readTable and joined on the path
// column; each package is then opened and either compared field by field or checked for a known
// failure text. The path ends in a slash because file names are appended to it directly.
const std::string kCorpus = PKGPEEK_SOURCE_DIR "/tests/data/packages/";

using Row = std::map<std::string, std::string>;

// The first line with any fields names the columns, and each later line becomes a map from column
// to value. A file that can't be opened yields no rows instead of an error, so callers have to
// check the size.
std::vector<Row> readTable(const std::string& name) {
  std::ifstream in(kCorpus + name);
  std::vector<Row> rows;
  std::string line;
  std::vector<std::string> columns;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (columns.empty()) {
      columns = fields;
      continue;
    }
    Row row;
    // A short line leaves its last columns out of the map. std::getline also yields no field after
    // a final tab, so an empty last column is absent too: at() would throw for it, while [] gives
    // "".
    for (std::size_t i = 0; i < columns.size() && i < fields.size(); ++i)
      row[columns[i]] = fields[i];
    rows.push_back(row);
  }
  return rows;
}

bool isKnownFailure(const std::string& text) {
  static const char* const kPrefixes[] = {"stat ",
                                          "open ",
                                          "read ",
                                          "EOF",
                                          "RPM lead section is incorrect length",
                                          "RPM file descriptor is invalid",
                                          "unsupported RPM package version",
                                          "RPM header section is incorrect length",
                                          "invalid RPM header descriptor",
                                          "index count exceeds header size",
                                          "index section is incorrect length",
                                          "index is out of range",
                                          "header value store is incorrect length",
                                          "unknown index data type",
                                          "uint8 value for index ",
                                          "int8 value for index ",
                                          "int16 value for index ",
                                          "int32 value for index ",
                                          "int64 value for index ",
                                          "[]byte value for index ",
                                          "[]string value for index ",
                                          "string value for index ",
                                          "Error seeking beyond header padding of "};
  // Only the start is compared, since many texts go on with an index or other detail. Being
  // anchored there, "int8 value" doesn't match a text that begins "uint8 value".
  for (const char* prefix : kPrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// rpm's value of a STRING or I18NSTRING field: the first string, "(none)" when absent. Only
// plain printable ASCII is compared, so that rpm's escapes need no decoding.
std::optional<std::string> comparableText(const pkgpeek::rpm::HeaderStructure& header,
                                          pkgpeek::rpm::Tag tag) {
  auto entry = header.findFirst(tag);
  if (!entry || entry->strings().empty()) return "(none)";
  const std::string_view text = *entry->strings().begin();
  for (char c : text) {
    // Bytes from 0x80 up are rejected whether char is signed or not: 0xC3 is -61 when signed,
    // below 0x20, and 195 when unsigned, above 0x7E.
    if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
  }
  return std::string(text);
}

TEST(Corpus, ReadablePackagesOpenAndAgreeWithRpm) {
  const std::vector<Row> manifest = readTable("provenance.tsv");
  // Stops at once and shows the directory searched when the table is missing, as that reads as
  // zero rows.
  ASSERT_GT(manifest.size(), 800u) << "corpus not found from " << kCorpus;
  std::map<std::string, Row> rpmFields;
  // Should a path occur twice, the later row wins.
  for (Row& row : readTable("rpm-qf.tsv")) rpmFields[row["path"]] = row;

  const struct {
    const char* field;
    pkgpeek::rpm::Tag tag;
  } kTextFields[] = {{"NAME", pkgpeek::rpm::Tag::kName},
                     {"VERSION", pkgpeek::rpm::Tag::kVersion},
                     {"RELEASE", pkgpeek::rpm::Tag::kRelease},
                     {"ARCH", pkgpeek::rpm::Tag::kArch}};
  std::size_t opened = 0;
  std::size_t compared = 0;
  for (const Row& row : manifest) {
    const std::string& path = row.at("path");
    SCOPED_TRACE(path);
    auto result = pkgpeek::rpm::openPackage(kCorpus + path);
    if (row.at("rpm_readable") != "yes") {
      // A fatal assertion ends the whole test, not just this package, and keeps error() from being
      // called on a successful result.
      ASSERT_FALSE(result);
      EXPECT_TRUE(isKnownFailure(result.error().text)) << result.error().text;
      continue;
    }
    ASSERT_TRUE(result) << result.error().text;
    ++opened;
    // A package without a row in rpm's table gets an empty one here; its rpm_rc is then "", not
    // "0", so it counts as opened but isn't compared.
    Row& rpm = rpmFields[path];
    if (rpm["rpm_rc"] != "0") continue;
    const auto& header = result->header();
    for (const auto& field : kTextFields) {
      if (auto text = comparableText(header, field.tag)) {
        EXPECT_EQ(*text, rpm[field.field]) << field.field;
        ++compared;
      }
    }
    // A build time that is absent or has no values is passed over, and this check doesn't add to
    // compared.
    if (auto buildTime = header.findFirst(pkgpeek::rpm::Tag::kBuildTime);
        buildTime && buildTime->count() > 0) {
      EXPECT_EQ(std::to_string(buildTime->integerAt(0)), rpm["BUILDTIME"]);
    }
  }
  EXPECT_EQ(opened, 823u);  // every package rpm could read
  // Four text fields for 823 packages make at most 3292 comparisons, so this fails if 292 or more
  // are skipped, which would otherwise go unnoticed.
  EXPECT_GT(compared, 3000u);
}

// Here the whole text must match, where the corpus run accepts a known prefix.
TEST(Corpus, UnreadableFilesFailWithTheirTexts) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"libzypp/zypp/tests/zypp/data/RpmPkgSigCheck/no.rpm", "EOF"},
      {"drpm-history/33eea43a239f/test/drpm_test_file_4.rpm",
       "RPM lead section is incorrect length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = pkgpeek::rpm::openPackage(kCorpus + c.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.expected);
  }
}

}  // namespace
