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

using pkgpeek::LocalTimeZone;
using pkgpeek::rpm::DataType;
using pkgpeek::rpm::Tag;
using testkit::HeaderBuilder;
using testkit::PackageBuilder;

// The document for a package whose header section the callback fills, with TZ empty (UTC).
std::string document(const std::function<void(PackageBuilder&)>& fill) {
  PackageBuilder package;
  fill(package);
  // The built bytes are read back through the package reader, so the document is formed from a
  // parsed view and not from the builder's own state.
  auto view = testkit::readImage(package.build());
  EXPECT_TRUE(view.ok()) << view.error().text;
  // The expectation above doesn't stop the function, so this return keeps a failed read from being
  // dereferenced. The caller then sees an empty string, which matches no expected document.
  if (!view) return {};
  // The braces matter: with parentheses this line would declare a function.
  LocalTimeZone utc{std::string_view()};
  auto json = pkgpeek::formResultJson(*view, utc);
  EXPECT_TRUE(json.ok()) << json.error().text;
  return json ? *json : std::string();
}

// One field of the metadata object, as JSON text: what stands between its key and the key
// that follows it in the document's fixed member order.
std::string field(const std::string& json, const std::string& key) {
  // This order must match the document's, since a value's end is found by looking for the key that
  // follows.
  static const std::vector<std::string> kKeys = {
      "architecture", "build_date", "build_host", "description", "group",
      "license",      "name",       "packager",   "release",     "size",
      "source_rpm",   "summary",    "url",        "vendor",      "version"};
  const auto at = std::find(kKeys.begin(), kKeys.end(), key);
  const std::string marker = "\"" + key + "\":";
  // A quote inside a JSON string is escaped, so the marker cannot match within a value.
  const std::size_t start = json.find(marker);
  // The returned word is not valid JSON, so it cannot be mistaken for a field's value.
  if (at == kKeys.end() || start == std::string::npos) return "<absent>";
  // For "size" in ,"size":0,"source_rpm":"" the value ends at the comma before source_rpm, giving
  // 0. The last key has no successor, so its value ends before the two closing braces; the
  // document here has no line feed after them.
  const std::size_t end =
      at + 1 == kKeys.end() ? json.size() - 2 : json.find(",\"" + *(at + 1) + "\":", start);
  return json.substr(start + marker.size(), end - start - marker.size());
}

// Missing text becomes an empty string and a missing size 0, but a missing group is null, and a
// missing build time is the first instant of year 1, not 1970.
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
  // Integer sizes are sign-extended to 64 bits and printed as unsigned. The byte C8 is 200 - 256 =
  // -56, written as 2^64 - 56 = 18446744073709551560; an INT32 of 3000000000 is first -1294967296
  // and then 18446744072414584320.
  const Case cases[] = {
      {"first entry wins",
       [](HeaderBuilder& h) { h.addString(Tag::kName, "alpha").addString(Tag::kName, "beta"); },
       "name", R"("alpha")"},
      {"NULL entry is missing, also before a real one",
       [](HeaderBuilder& h) {
         // The search stops at the first entry with the tag even when its type is NULL, so the
         // later "1.0" must not appear.
         h.addString(Tag::kName, "n").addNull(Tag::kVersion).addString(Tag::kVersion, "1.0");
       },
       "version", R"("")"},
      {"first string of a string array",
       [](HeaderBuilder& h) {
         // An ordinary text field keeps only the first string of an array, whereas group lists
         // them all and summary joins them.
         h.addStrings(Tag::kName, DataType::kStringArray, {"one", "two"});
       },
       "name", R"("one")"},
      {"string entry of count 0",
       [](HeaderBuilder& h) {
         // The second entry puts some bytes in the store, so the entry without strings isn't
         // tested against an empty one.
         h.addStrings(Tag::kName, DataType::kStringArray, {}).addString(Tag::kVersion, "v");
       },
       "name", R"("")"},
      {"integer entry for a text field",
       [](HeaderBuilder& h) { h.addIntegers(Tag::kName, DataType::kInt32, {7}); }, "name", R"("")"},
      {"group keeps every string in order",
       [](HeaderBuilder& h) {
         h.addStrings(Tag::kGroup, DataType::kI18nString, {"A", "B"});
       },
       "group", R"(["A","B"])"},
      {"group of count 0 is an empty array",
       [](HeaderBuilder& h) {
         // An entry that is present without strings gives [], which readers of the document can
         // tell from the null of a missing entry.
         h.addStrings(Tag::kGroup, DataType::kStringArray, {}).addString(Tag::kName, "n");
       },
       "group", "[]"},
      {"group missing is null", [](HeaderBuilder& h) { h.addString(Tag::kName, "n"); }, "group",
       "null"},
      {"summary joins translations",
       [](HeaderBuilder& h) {
         // The strings are joined with a line feed, which the JSON text shows as the two
         // characters \n.
         h.addStrings(Tag::kSummary, DataType::kI18nString, {"one", "two"});
       },
       "summary", R"("one\ntwo")"},
      {"summary of one string",
       [](HeaderBuilder& h) { h.addStrings(Tag::kSummary, DataType::kI18nString, {"only"}); },
       "summary", R"("only")"},
      {"size INT32 -1", [](HeaderBuilder& h) { h.addIntegers(Tag::kSize, DataType::kInt32, {-1}); },
       "size", "18446744073709551615"},
      {"size INT32 above 2^31 is sign-extended",
       [](HeaderBuilder& h) { h.addIntegers(Tag::kSize, DataType::kInt32, {3000000000}); }, "size",
       "18446744072414584320"},
      {"size INT16 -32768",
       [](HeaderBuilder& h) { h.addIntegers(Tag::kSize, DataType::kInt16, {-32768}); }, "size",
       "18446744073709518848"},
      {"size INT8 C8", [](HeaderBuilder& h) { h.addIntegers(Tag::kSize, DataType::kInt8, {0xC8}); },
       "size", "18446744073709551560"},
      {"size CHAR C8", [](HeaderBuilder& h) { h.addIntegers(Tag::kSize, DataType::kChar, {0xC8}); },
       "size", "18446744073709551560"},
      {"size INT64 5", [](HeaderBuilder& h) { h.addIntegers(Tag::kSize, DataType::kInt64, {5}); },
       "size", "5"},
      {"size takes the first value",
       [](HeaderBuilder& h) {
         h.addIntegers(Tag::kSize, DataType::kInt32, {10, 20});
       },
       "size", "10"},
      {"size of count 0",
       [](HeaderBuilder& h) {
         h.addIntegers(Tag::kSize, DataType::kInt32, {}).addString(Tag::kName, "n");
       },
       "size", "0"},
      {"size from a string", [](HeaderBuilder& h) { h.addString(Tag::kSize, "12"); }, "size", "0"},
      {"size from bytes",
       [](HeaderBuilder& h) {
         // Read as a big-endian INT32 these bytes would be 9. The expected 0 shows that the
         // entry's type decides, not its length.
         const std::uint8_t bytes[] = {0, 0, 0, 9};
         h.addBytes(Tag::kSize, DataType::kBin, bytes);
       },
       "size", "0"},
      {"build time 0",
       [](HeaderBuilder& h) { h.addIntegers(Tag::kBuildTime, DataType::kInt32, {0}); },
       "build_date", R"("1970-01-01T00:00:00Z")"},
      {"build time -1",
       [](HeaderBuilder& h) { h.addIntegers(Tag::kBuildTime, DataType::kInt32, {-1}); },
       "build_date", R"("1969-12-31T23:59:59Z")"},
      {"largest build time",
       [](HeaderBuilder& h) { h.addIntegers(Tag::kBuildTime, DataType::kInt32, {2147483647}); },
       "build_date", R"("2038-01-19T03:14:07Z")"},
      {"smallest build time",
       [](HeaderBuilder& h) { h.addIntegers(Tag::kBuildTime, DataType::kInt32, {-2147483648LL}); },
       "build_date", R"("1901-12-13T20:45:52Z")"},
      {"build time of count 0",
       [](HeaderBuilder& h) {
         // No value is different from the value 0: this entry gives the year 1 date, while a
         // stored 0 gives 1970. The last case shows that a build time must be INT32, although a
         // size may also be INT64.
         h.addIntegers(Tag::kBuildTime, DataType::kInt32, {}).addString(Tag::kName, "n");
       },
       "build_date", R"("0001-01-01T00:00:00Z")"},
      {"build time of another integer type",
       [](HeaderBuilder& h) { h.addIntegers(Tag::kBuildTime, DataType::kInt64, {5}); },
       "build_date", R"("0001-01-01T00:00:00Z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case fills only the main header, so this wrapper picks it out of the package builder
    // that document() passes.
    const std::string json = document([&](PackageBuilder& p) { c.header(p.header()); });
    EXPECT_EQ(field(json, c.key), c.expected) << json;
  }
}

// Both tags are placed only in the signature section. Empty values in the result show that the
// search didn't fall back to it when the main header lacked them.
TEST(MetadataDocument, SignatureSectionIsNeverSearched) {
  const std::string json = document([](PackageBuilder& p) {
    p.signature()
        .addString(Tag::kName, "from-signature")
        .addIntegers(Tag::kSize, DataType::kInt32, {4});
  });
  EXPECT_EQ(field(json, "name"), R"("")");
  EXPECT_EQ(field(json, "size"), "0");
}

// A zone file of one type at this offset, removed with the object.
class ZoneFile {
 public:
  // The offset is in seconds, positive when ahead of UTC. mkstemp writes the chosen name into
  // path_, and the descriptor is closed at once because the content is written by name.
  explicit ZoneFile(std::int32_t offset) {
    const int fd = mkstemp(path_);
    EXPECT_GE(fd, 0);
    close(fd);
    testkit::TzifContent content;
    content.types = {{offset, false, "ZZZ"}};
    EXPECT_TRUE(testkit::writeFile(path_, testkit::tzifBytes(content)));
  }
  ~ZoneFile() { unlink(path_); }
  // The view points into this object, so the object must outlive every zone that still has to read
  // the file.
  std::string_view path() const { return path_; }

 private:
  // mkstemp needs a writable array whose text ends in six X characters.
  char path_[32] = "/tmp/pkgpeek-zone-XXXXXX";
};

// The zone is settled while the fields are gathered, only for a package with a build time,
// and the build date is written at its offset.
TEST(MetadataDocument, ZoneIsSettledOnlyForABuildTime) {
  const ZoneFile hourAhead(3600);
  const pkgpeek::ZoneFileSources sources{.localTimeFile = hourAhead.path()};

  auto withoutTime = testkit::readImage(PackageBuilder().build());
  ASSERT_TRUE(withoutTime.ok());
  // Without a TZ value the zone comes from the sources' local time file, here the one an hour
  // ahead.
  LocalTimeZone zone{std::nullopt, sources};
  auto json = pkgpeek::formResultJson(*withoutTime, zone);
  ASSERT_TRUE(json.ok());
  // A package without a build time must leave the zone unread; the same zone object is then reused
  // below to show what changes the state.
  EXPECT_FALSE(zone.isSettled());
  EXPECT_EQ(field(*json, "build_date"), R"("0001-01-01T00:00:00Z")");

  PackageBuilder package;
  package.header().addIntegers(Tag::kBuildTime, DataType::kInt32, {0});
  auto withTime = testkit::readImage(package.build());
  ASSERT_TRUE(withTime.ok());
  json = pkgpeek::formResultJson(*withTime, zone);
  ASSERT_TRUE(json.ok());
  EXPECT_TRUE(zone.isSettled());
  // Time 0 is midnight UTC, and 3600 seconds ahead makes it 01:00 with the offset +01:00.
  EXPECT_EQ(field(*json, "build_date"), R"("1970-01-01T01:00:00+01:00")");
}

// 86400 seconds are 24 hours, one more than the largest offset hour that can be written. The
// failure must come back as an error from forming the JSON, not as a malformed date.
TEST(MetadataDocument, ZoneADayAheadCannotBeWritten) {
  const ZoneFile dayAhead(86400);
  PackageBuilder package;
  package.header().addIntegers(Tag::kBuildTime, DataType::kInt32, {0});
  auto view = testkit::readImage(package.build());
  ASSERT_TRUE(view.ok());
  // Here the file's path is given as the TZ value itself instead of through the sources.
  LocalTimeZone zone{dayAhead.path()};
  auto json = pkgpeek::formResultJson(*view, zone);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().text,
            "json: error calling marshalJson for type DateTime: DateTime.marshalJson: timezone "
            "hour outside of range [0,23]");
}

}  // namespace
