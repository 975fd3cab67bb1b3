// The metadata document built from crafted header sections: which entry each field takes,
// and how each field's rule turns its values into JSON.
#include "tool/metadata_document.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "kit/files.h"
#include "kit/json_parse.h"
#include "kit/rpm_image_builder.h"
#include "kit/tzif_writer.h"

namespace {

using pkgpeek::rpm::DataType;
using pkgpeek::LocalTimeZone;
using testkit::HeaderBuilder;
using testkit::PackageBuilder;

constexpr std::uint32_t kName = 1000, kVersion = 1001, kSummary = 1004, kBuildTime = 1006,
                        kSize = 1009, kGroup = 1016;

// The document for a package whose header section the callback fills, with TZ empty (UTC).
std::string document(const std::function<void(PackageBuilder&)>& fill) {
  PackageBuilder package;
  fill(package);
  auto view = testkit::readImage(package.build());
  EXPECT_TRUE(view.ok()) << view.error();
  if (!view) return {};
  LocalTimeZone utc{std::string_view()};
  auto json = pkgpeek::formResultJson(*view, utc);
  EXPECT_TRUE(json.ok()) << json.error();
  return json ? *json : std::string();
}

// One field of the metadata object, as JSON text: what stands between its key and the key
// that follows it in the document's fixed member order.
std::string field(const std::string& json, const std::string& key) {
  static const std::vector<std::string> kKeys = {
      "architecture", "build_date", "build_host", "description", "group",
      "license",      "name",       "packager",   "release",     "size",
      "source_rpm",   "summary",    "url",        "vendor",      "version"};
  const auto at = std::find(kKeys.begin(), kKeys.end(), key);
  const std::string marker = "\"" + key + "\":";
  const std::size_t start = json.find(marker);
  if (at == kKeys.end() || start == std::string::npos) return "<absent>";
  const std::size_t end =
      at + 1 == kKeys.end() ? json.size() - 2 : json.find(",\"" + *(at + 1) + "\":", start);
  return json.substr(start + marker.size(), end - start - marker.size());
}

TEST(MetadataDocument, EmptyHeaderGivesEveryEmptyValue) {
  EXPECT_EQ(document([](PackageBuilder&) {}),
            R"({"error":null,"result":{"architecture":"","build_date":"0001-01-01T00:00:00Z",)"
            R"("build_host":"","description":"","group":null,"license":"","name":"",)"
            R"("packager":"","release":"","size":0,"source_rpm":"","summary":"","url":"",)"
            R"("vendor":"","version":""}})");
}

TEST(MetadataDocument, FieldRules) {
  struct Case {
    const char* name;
    std::function<void(HeaderBuilder&)> header;
    const char* key;
    const char* expected;
  };
  const std::vector<std::string> none;
  const Case cases[] = {
      {"first entry wins",
       [](HeaderBuilder& h) { h.addString(kName, "alpha").addString(kName, "beta"); }, "name",
       R"("alpha")"},
      {"NULL entry is missing, also before a real one",
       [](HeaderBuilder& h) {
         h.addString(kName, "n").addNull(kVersion).addString(kVersion, "1.0");
       },
       "version", R"("")"},
      {"first string of a string array",
       [](HeaderBuilder& h) {
         h.addStrings(kName, DataType::kStringArray, {"one", "two"});
       },
       "name", R"("one")"},
      {"string entry of count 0",
       [](HeaderBuilder& h) {
         h.addStrings(kName, DataType::kStringArray, {}).addString(kVersion, "v");
       },
       "name", R"("")"},
      {"integer entry for a text field",
       [](HeaderBuilder& h) { h.addIntegers(kName, DataType::kInt32, {7}); }, "name", R"("")"},
      {"group keeps every string in order",
       [](HeaderBuilder& h) {
         h.addStrings(kGroup, DataType::kI18nString, {"A", "B"});
       },
       "group", R"(["A","B"])"},
      {"group of count 0 is an empty array",
       [](HeaderBuilder& h) {
         h.addStrings(kGroup, DataType::kStringArray, {}).addString(kName, "n");
       },
       "group", "[]"},
      {"group missing is null", [](HeaderBuilder& h) { h.addString(kName, "n"); }, "group", "null"},
      {"summary joins translations",
       [](HeaderBuilder& h) {
         h.addStrings(kSummary, DataType::kI18nString, {"one", "two"});
       },
       "summary", R"("one\ntwo")"},
      {"summary of one string",
       [](HeaderBuilder& h) { h.addStrings(kSummary, DataType::kI18nString, {"only"}); }, "summary",
       R"("only")"},
      {"size INT32 -1", [](HeaderBuilder& h) { h.addIntegers(kSize, DataType::kInt32, {-1}); },
       "size", "18446744073709551615"},
      {"size INT32 above 2^31 is sign-extended",
       [](HeaderBuilder& h) { h.addIntegers(kSize, DataType::kInt32, {3000000000}); }, "size",
       "18446744072414584320"},
      {"size INT16 -32768",
       [](HeaderBuilder& h) { h.addIntegers(kSize, DataType::kInt16, {-32768}); }, "size",
       "18446744073709518848"},
      {"size INT8 C8", [](HeaderBuilder& h) { h.addIntegers(kSize, DataType::kInt8, {0xC8}); },
       "size", "18446744073709551560"},
      {"size CHAR C8", [](HeaderBuilder& h) { h.addIntegers(kSize, DataType::kChar, {0xC8}); },
       "size", "18446744073709551560"},
      {"size INT64 5", [](HeaderBuilder& h) { h.addIntegers(kSize, DataType::kInt64, {5}); },
       "size", "5"},
      {"size takes the first value",
       [](HeaderBuilder& h) {
         h.addIntegers(kSize, DataType::kInt32, {10, 20});
       },
       "size", "10"},
      {"size of count 0",
       [](HeaderBuilder& h) { h.addIntegers(kSize, DataType::kInt32, {}).addString(kName, "n"); },
       "size", "0"},
      {"size from a string", [](HeaderBuilder& h) { h.addString(kSize, "12"); }, "size", "0"},
      {"size from bytes",
       [](HeaderBuilder& h) {
         const std::uint8_t bytes[] = {0, 0, 0, 9};
         h.addBytes(kSize, DataType::kBin, bytes);
       },
       "size", "0"},
      {"build time 0", [](HeaderBuilder& h) { h.addIntegers(kBuildTime, DataType::kInt32, {0}); },
       "build_date", R"("1970-01-01T00:00:00Z")"},
      {"build time -1", [](HeaderBuilder& h) { h.addIntegers(kBuildTime, DataType::kInt32, {-1}); },
       "build_date", R"("1969-12-31T23:59:59Z")"},
      {"largest build time",
       [](HeaderBuilder& h) { h.addIntegers(kBuildTime, DataType::kInt32, {2147483647}); },
       "build_date", R"("2038-01-19T03:14:07Z")"},
      {"smallest build time",
       [](HeaderBuilder& h) { h.addIntegers(kBuildTime, DataType::kInt32, {-2147483648LL}); },
       "build_date", R"("1901-12-13T20:45:52Z")"},
      {"build time of count 0",
       [](HeaderBuilder& h) {
         h.addIntegers(kBuildTime, DataType::kInt32, {}).addString(kName, "n");
       },
       "build_date", R"("0001-01-01T00:00:00Z")"},
      {"build time of another integer type",
       [](HeaderBuilder& h) { h.addIntegers(kBuildTime, DataType::kInt64, {5}); }, "build_date",
       R"("0001-01-01T00:00:00Z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = document([&](PackageBuilder& p) { c.header(p.header()); });
    EXPECT_EQ(field(json, c.key), c.expected) << json;
  }
}

TEST(MetadataDocument, SignatureSectionIsNeverSearched) {
  const std::string json = document([](PackageBuilder& p) {
    p.signature().addString(kName, "from-signature").addIntegers(kSize, DataType::kInt32, {4});
  });
  EXPECT_EQ(field(json, "name"), R"("")");
  EXPECT_EQ(field(json, "size"), "0");
}

TEST(MetadataDocument, ZoneIsSettledOnlyForABuildTime) {
  auto view = testkit::readImage(PackageBuilder().build());
  ASSERT_TRUE(view.ok());
  LocalTimeZone zone{std::nullopt};
  ASSERT_TRUE(pkgpeek::formResultJson(*view, zone).ok());
  EXPECT_FALSE(zone.isSettled());
}

TEST(MetadataDocument, ZoneADayAheadCannotBeWritten) {
  char path[] = "/tmp/pkgpeek-zone-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  testkit::TzifContent content;
  content.types = {{86400, false, "DAY"}};
  ASSERT_TRUE(testkit::writeFile(path, testkit::tzifBytes(content)));

  PackageBuilder package;
  package.header().addIntegers(kBuildTime, DataType::kInt32, {0});
  auto view = testkit::readImage(package.build());
  ASSERT_TRUE(view.ok());
  LocalTimeZone zone{std::string_view(path)};
  auto json = pkgpeek::formResultJson(*view, zone);
  unlink(path);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error(),
            "json: error calling marshalJson for type DateTime: DateTime.marshalJson: timezone "
            "hour outside of range [0,23]");
}

}  // namespace
