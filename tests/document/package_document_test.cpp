// pkgpeek's document: the result document built from crafted header sections (which entry
// each field takes, and how each field's rule turns its values into JSON), extra members
// (where they go, what is refused), and the local zone shared by threads, settled only by a
// package that holds a build time.
#include "document/package_document.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kit/files.h"
#include "kit/rpm_image_builder.h"
#include "kit/tzif_writer.h"

namespace {

using pkgpeek::DocumentKind;
using pkgpeek::JsonMember;
using pkgpeek::JsonValue;
using pkgpeek::SharedLocalZone;
using pkgpeek::StringSink;
using testkit::DataType;
using testkit::HeaderBuilder;
using testkit::PackageBuilder;
using testkit::Tag;

constexpr Tag kName = Tag::kName, kBuildTime = Tag::kBuildTime;

// Files that a test writes, removed at its end.
class PackageDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/package-document-test.XXXXXX";
    // mkdtemp writes the unique name over the six X characters, so the pattern has to be a
    // writable array and not a pointer to a literal. A failure here keeps the test body from
    // running without a directory.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string write(const std::string& name, const testkit::Bytes& bytes) {
    const std::string path = directory_ + "/" + name;
    EXPECT_TRUE(testkit::writeFile(path, bytes));
    return path;
  }

  // A zone file of one type, offset seconds east of UTC.
  std::string writeZone(const std::string& name, std::int32_t offset) {
    testkit::TzifContent content;
    content.types = {{offset, false, "ZZZ"}};
    const std::string path = directory_ + "/" + name;
    EXPECT_TRUE(testkit::writeFile(path, testkit::tzifBytes(content)));
    return path;
  }

  // Holds no trailing slash, which is why the paths are joined with one.
  std::string directory_;
};

// ok says that a line was written, not that the package could be read: a missing file gives an
// error document with ok true. It is false when the writer refuses the request, as for clashing
// extra members.
struct Formed {
  bool ok;
  std::string text;  // the document, or the failure's text
};

// The document without its line feed.
Formed form(const std::string& path, SharedLocalZone& zone, std::vector<JsonMember> extra = {}) {
  StringSink sink;
  auto kind = pkgpeek::writePackageDocumentLine(path, zone, extra, sink);
  if (!kind) {
    // A refusal must come before the first byte is written, so that a caller never finds half a
    // line in its output.
    EXPECT_EQ(sink.bytes, "");
    return {false, kind.error().text};
  }
  EXPECT_TRUE(sink.bytes.ends_with("\n"));
  sink.bytes.pop_back();
  // The kind returned and the text written must agree in both directions. Text from a package
  // cannot imitate the marker, because quotes inside a JSON string are escaped.
  EXPECT_EQ(*kind == DocumentKind::kError, sink.bytes.find(R"("error":null)") == std::string::npos);
  return {true, sink.bytes};
}

// The line for an opened package, as form gives it for a path.
Formed formOpened(const PackageBuilder& package, SharedLocalZone& zone) {
  StringSink sink;
  auto kind =
      pkgpeek::writeOpenedPackageDocumentLine(testkit::readImage(package.build()), zone, {}, sink);
  if (!kind) return {false, kind.error().text};
  EXPECT_TRUE(sink.bytes.ends_with("\n"));
  sink.bytes.pop_back();
  EXPECT_EQ(*kind == DocumentKind::kError, sink.bytes.find(R"("error":null)") == std::string::npos);
  return {true, sink.bytes};
}

// The result document for a package whose header section the callback fills, with TZ empty
// (UTC).
std::string document(const std::function<void(PackageBuilder&)>& fill) {
  PackageBuilder package;
  fill(package);
  // An empty view is a TZ that is set but empty and means UTC. std::nullopt is a TZ that is not
  // set, for which the local time file decides.
  SharedLocalZone utc{std::string_view()};
  const Formed formed = formOpened(package, utc);
  EXPECT_TRUE(formed.ok) << formed.text;
  return formed.text;
}

// One field of the metadata object, as JSON text: what stands between its key and the key
// that follows it in the document's fixed member order.
std::string field(const std::string& json, const std::string& key) {
  // The order matters, since the end of a value is found by the key after it. A new metadata field
  // has to be inserted here at its place in byte order, or the field before it would be cut too
  // late.
  static const std::vector<std::string> kKeys = {
      "architecture", "build_date", "build_host", "description", "group",
      "license",      "name",       "packager",   "release",     "size",
      "source_rpm",   "summary",    "url",        "vendor",      "version"};
  const auto at = std::find(kKeys.begin(), kKeys.end(), key);
  const std::string marker = "\"" + key + "\":";
  const std::size_t start = json.find(marker);
  // The marker is not valid JSON, so it cannot equal a value that a test expects.
  if (at == kKeys.end() || start == std::string::npos) return "<absent>";
  // The last key has no follower, so its value ends before the two closing braces: in
  // "version":"v"}} the cut leaves "v" with its quotes. This holds only for a document without
  // extra members after the result.
  const std::size_t end =
      at + 1 == kKeys.end() ? json.size() - 2 : json.find(",\"" + *(at + 1) + "\":", start);
  return json.substr(start + marker.size(), end - start - marker.size());
}

TEST(ResultDocument, EmptyHeaderGivesEveryEmptyValue) {
  // No key is dropped for a missing field. Texts become empty strings, size becomes 0 and the
  // build date becomes year one, while group alone becomes null.
  EXPECT_EQ(document([](PackageBuilder&) {}),
            R"({"error":null,"result":{"architecture":"","build_date":"0001-01-01T00:00:00Z",)"
            R"("build_host":"","description":"","group":null,"license":"","name":"",)"
            R"("packager":"","release":"","size":0,"source_rpm":"","summary":"","url":"",)"
            R"("vendor":"","version":""}})");
}

TEST(ResultDocument, EveryFieldUnderItsOwnKey) {
  // The text fields hold different letters, so two swapped tags would show. The entries are added
  // in another order than the document lists them, and the epoch has no key, so its 7 must not
  // appear.
  EXPECT_EQ(document([](PackageBuilder& p) {
              p.header()
                  .addString(Tag::kName, "n")
                  .addString(Tag::kVersion, "v")
                  .addString(Tag::kRelease, "r")
                  .addString(Tag::kArch, "a")
                  .addStrings(Tag::kGroup, DataType::kI18nString, {"g"})
                  .addIntegers(Tag::kSize, DataType::kInt32, {3})
                  .addString(Tag::kLicense, "l")
                  .addString(Tag::kSourceRpm, "s")
                  .addIntegers(Tag::kBuildTime, DataType::kInt32, {5})
                  .addString(Tag::kBuildHost, "h")
                  .addString(Tag::kPackager, "p")
                  .addString(Tag::kVendor, "o")
                  .addString(Tag::kUrl, "u")
                  .addStrings(Tag::kSummary, DataType::kI18nString, {"y"})
                  .addStrings(Tag::kDescription, DataType::kI18nString, {"d"})
                  .addIntegers(Tag::kEpoch, DataType::kInt32, {7});
            }),
            R"({"error":null,"result":{"architecture":"a","build_date":"1970-01-01T00:00:05Z",)"
            R"("build_host":"h","description":"d","group":["g"],"license":"l","name":"n",)"
            R"("packager":"p","release":"r","size":3,"source_rpm":"s","summary":"y","url":"u",)"
            R"("vendor":"o","version":"v"}})");
}

TEST(ResultDocument, FieldRules) {
  struct Case {
    const char* name;
    std::function<void(HeaderBuilder&)> header;
    const char* key;
    // Raw JSON text, quotes included, since field returns the value undecoded.
    const char* expected;
  };
  const std::vector<std::string> none;
  // Integer sizes are sign-extended to 64 bits and then written as unsigned. As INT32, 3000000000
  // is -1294967296, and 2^64 less 1294967296 is 18446744072414584320. The byte C8 is -56 and gives
  // 18446744073709551560 for INT8 and CHAR alike.
  const Case cases[] = {
      {"first entry wins",
       [](HeaderBuilder& h) { h.addString(Tag::kName, "alpha").addString(Tag::kName, "beta"); },
       "name", R"("alpha")"},
      {"NULL entry is missing, also before a real one",
       [](HeaderBuilder& h) {
         // The first entry of a tag decides even when it is NULL: the search does not go on to the
         // "1.0" behind it.
         h.addString(Tag::kName, "n").addNull(Tag::kVersion).addString(Tag::kVersion, "1.0");
       },
       "version", R"("")"},
      {"first string of a string array",
       [](HeaderBuilder& h) {
         h.addStrings(Tag::kName, DataType::kStringArray, {"one", "two"});
       },
       "name", R"("one")"},
      {"string entry of count 0",
       [](HeaderBuilder& h) {
         // With a count of 0 there is no first string to take, so a text field ends up the same as
         // a missing one. Group is the field that tells the two apart.
         h.addStrings(Tag::kName, DataType::kStringArray, {}).addString(Tag::kVersion, "v");
       },
       "name", R"("")"},
      {"integer entry for a text field",
       [](HeaderBuilder& h) { h.addIntegers(Tag::kName, DataType::kInt32, {7}); }, "name", R"("")"},
      {"group keeps every string in order",
       [](HeaderBuilder& h) {
         // The same two-string entry is treated in three ways: group keeps an array, summary joins
         // the strings and name takes the first.
         h.addStrings(Tag::kGroup, DataType::kI18nString, {"A", "B"});
       },
       "group", R"(["A","B"])"},
      {"group of count 0 is an empty array",
       [](HeaderBuilder& h) {
         // An entry that is present but holds nothing gives [], whereas no entry at all gives
         // null.
         h.addStrings(Tag::kGroup, DataType::kStringArray, {}).addString(Tag::kName, "n");
       },
       "group", "[]"},
      {"group missing is null", [](HeaderBuilder& h) { h.addString(Tag::kName, "n"); }, "group",
       "null"},
      {"summary joins translations",
       [](HeaderBuilder& h) {
         // The strings are joined by a line feed. In the raw literal expected below, \n is a
         // backslash and an n, which is how JSON escapes that line feed.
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
         // Read as a big-endian INT32 these bytes would be 9. The entry's type decides, and a
         // binary entry is no integer, so the size stays 0.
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
         // An entry without values counts as no build time and gives year one, unlike a stored 0,
         // which is a real instant and gives 1970.
         h.addIntegers(Tag::kBuildTime, DataType::kInt32, {}).addString(Tag::kName, "n");
       },
       "build_date", R"("0001-01-01T00:00:00Z")"},
      {"build time of another integer type",
       [](HeaderBuilder& h) { h.addIntegers(Tag::kBuildTime, DataType::kInt64, {5}); },
       "build_date", R"("0001-01-01T00:00:00Z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = document([&](PackageBuilder& p) { c.header(p.header()); });
    // The whole document is printed on a mismatch, because a value cut at the wrong place is hard
    // to judge alone.
    EXPECT_EQ(field(json, c.key), c.expected) << json;
  }
}

TEST(ResultDocument, SignatureSectionIsNeverSearched) {
  // The header section stays empty, so a name or size in the document could only have come from
  // the signature section.
  const std::string json = document([](PackageBuilder& p) {
    p.signature()
        .addString(Tag::kName, "from-signature")
        .addIntegers(Tag::kSize, DataType::kInt32, {4});
  });
  EXPECT_EQ(field(json, "name"), R"("")");
  EXPECT_EQ(field(json, "size"), "0");
}

// The zone is settled while the fields are gathered, only for a package with a build time,
// and the build date is written at its offset.
TEST_F(PackageDocument, BuildDateIsWrittenInTheLocalZone) {
  // The path stays in a named string for the whole test, so a view of it remains valid as long as
  // the zone is in use.
  const std::string zonePath = writeZone("hour-ahead", 3600);
  const pkgpeek::ZoneFileSources sources{.localTimeFile = zonePath};
  // With TZ not set, the zone comes from the local time file named in the sources, here one hour
  // ahead of UTC.
  SharedLocalZone zone{std::nullopt, sources};

  // A package without a build time goes first, while the zone is still unsettled. Its year-one
  // date must end in Z, not in the +01:00 of the zone file.
  Formed formed = formOpened(PackageBuilder(), zone);
  ASSERT_TRUE(formed.ok);
  EXPECT_FALSE(zone.isSettled());
  EXPECT_EQ(field(formed.text, "build_date"), R"("0001-01-01T00:00:00Z")");

  PackageBuilder package;
  package.header().addIntegers(Tag::kBuildTime, DataType::kInt32, {0});
  // The same zone object is used again, and now the build time makes it settle: instant 0 moved by
  // 3600 seconds reads 01:00:00+01:00.
  formed = formOpened(package, zone);
  ASSERT_TRUE(formed.ok);
  EXPECT_TRUE(zone.isSettled());
  EXPECT_EQ(field(formed.text, "build_date"), R"("1970-01-01T01:00:00+01:00")");
}

// A build date that cannot be written gives the error document, with the writer's text.
TEST_F(PackageDocument, ZoneADayAheadCannotBeWritten) {
  // 86400 is one second more than the largest offset that can be written. The zone itself loads,
  // and the failure appears only when the date is turned into text.
  const std::string zonePath = writeZone("day-ahead", 86400);
  PackageBuilder package;
  package.header().addIntegers(Tag::kBuildTime, DataType::kInt32, {0});
  SharedLocalZone zone{std::string_view(zonePath)};
  const Formed formed = formOpened(package, zone);
  ASSERT_TRUE(formed.ok);
  // The error document replaces the whole result, so none of the fields that could be written are
  // left in it.
  EXPECT_EQ(formed.text,
            R"({"error":"Could not convert data to JSON: json: error calling marshalJson for type )"
            R"(DateTime: DateTime.marshalJson: timezone hour outside of range [0,23]",)"
            R"("result":null})");
}

TEST_F(PackageDocument, ExtraMembersTakeTheirPlaceInByteOrder) {
  PackageBuilder package;
  package.header().addString(kName, "n");
  const std::string packagePath = write("p.rpm", package.build());
  SharedLocalZone utc{std::string_view()};
  // These two lines without extra members are the base from which the expected texts are put
  // together, so the test need not repeat the metadata or the text of the open failure.
  const std::string result = form(packagePath, utc).text;
  const std::string failure = form(directory_ + "/missing.rpm", utc).text;
  // The cut below counts on this exact prefix, so the test must stop if it is missing.
  ASSERT_TRUE(result.starts_with(R"({"error":null,"result":{)")) << result;
  // What remains starts at the "result" key and still ends with both closing braces.
  const std::string metadata = result.substr(std::string(R"({"error":null,)").size());
  // Takes the error member without the opening brace. In {"error":"E","result":null} the comma is
  // at index 12, so 11 characters from index 1 give "error":"E".
  const std::string message = failure.substr(1, failure.find(R"(,"result":null})") - 1);

  const JsonValue quoted = JsonValue::text("a \"quoted\" <path>");
  struct Case {
    const char* name;
    std::vector<JsonMember> extra;
    std::string expectedResult;
    std::string expectedFailure;
  };
  // The order is that of the keys' bytes: a, count, error, path, result, zone. For a member after
  // the result, the last brace of the metadata is cut off, the member added and the brace put
  // back.
  const std::vector<Case> cases = {
      {"between error and result",
       {{"path", quoted}},
       R"({"error":null,"path":"a \"quoted\" \u003cpath\u003e",)" + metadata,
       "{" + message + R"(,"path":"a \"quoted\" \u003cpath\u003e","result":null})"},
      {"before error",
       {{"count", JsonValue::unsignedInteger(7)}},
       R"({"count":7,"error":null,)" + metadata,
       R"({"count":7,)" + message + R"(,"result":null})"},
      {"after result, and several given out of order",
       {{"zone", JsonValue::null()}, {"path", JsonValue::text("p")}, {"a", JsonValue::text("")}},
       R"({"a":"","error":null,"path":"p",)" + metadata.substr(0, metadata.size() - 1) +
           R"(,"zone":null})",
       R"({"a":"",)" + message + R"(,"path":"p","result":null,"zone":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both kinds of document take the extra members, and at the same places.
    EXPECT_EQ(form(packagePath, utc, c.extra).text, c.expectedResult);
    EXPECT_EQ(form(directory_ + "/missing.rpm", utc, c.extra).text, c.expectedFailure);
  }
}

TEST_F(PackageDocument, ExtraMembersThatClashAreRefused) {
  const std::string packagePath = write("p.rpm", PackageBuilder().build());
  SharedLocalZone utc{std::string_view()};
  // A key clashes either with one of the envelope's two or with another extra member, even when
  // the values differ.
  const std::vector<std::vector<JsonMember>> clashes = {
      {{"error", JsonValue::null()}},
      {{"result", JsonValue::null()}},
      {{"path", JsonValue::text("a")}, {"path", JsonValue::text("b")}},
  };
  for (const auto& extra : clashes) {
    SCOPED_TRACE(extra.back().key);
    EXPECT_FALSE(form(packagePath, utc, extra).ok);
    // The empty path opens no package, so the refusal must not depend on a successful open. form
    // also checks that nothing was written.
    EXPECT_FALSE(form("", utc, extra).ok);
  }
}

// Members formed from the package itself: the package's name, echoed under a key.
class NameMembers final : public pkgpeek::ResultMembers {
 public:
  explicit NameMembers(std::string key) : key_(std::move(key)) {}
  std::span<const JsonMember> membersFor(const pkgpeek::rpm::Package& package,
                                         SharedLocalZone&) override {
    // The package must hold a name entry with at least one string, since neither is checked here.
    // The test passes a named package wherever an open succeeds.
    name_ = package.header().findFirst(kName)->strings().front();
    member_ = {key_, JsonValue::text(name_)};
    // The span points at member_, which is a field so that it outlives the call. It is valid while
    // this object lives, and the next call overwrites what it shows.
    return {&member_, 1};
  }

 private:
  std::string key_;
  std::string name_;
  JsonMember member_;
};

TEST(ResultMembers, GoIntoAResultDocumentAloneAmongTheExtraMembers) {
  SharedLocalZone utc{std::string_view()};
  const JsonMember path[] = {{"path", JsonValue::text("p")}};
  const auto line = [&](pkgpeek::Result<pkgpeek::rpm::Package, pkgpeek::rpm::Error> opened,
                        const std::string& key) {
    StringSink sink;
    // The object stays alive in this scope until the line is written, as the options hold only a
    // pointer to it.
    NameMembers members(key);
    auto kind = pkgpeek::writeOpenedPackageDocumentLine(
        opened, utc, path, sink, pkgpeek::ResultOptions{.members = &members});
    // A line written starts with a brace, so the prefix cannot be mistaken for a document.
    return kind ? sink.bytes : "failed: " + kind.error().text;
  };
  PackageBuilder named;
  named.header().addString(kName, "n");
  // The key "check" sorts before "error" and "path" after it, so the line shows that both sources
  // of members are merged into one order.
  const std::string result = line(testkit::readImage(named.build()), "check");
  EXPECT_TRUE(result.starts_with(R"({"check":"n","error":null,"path":"p","result":{)")) << result;
  // An open that failed has no package to form them from.
  EXPECT_EQ(line(testkit::readImage({}), "check"),
            R"({"error":"Could not open package file: EOF","path":"p","result":null})"
            "\n");
  // A key of the envelope's or an extra member's is refused, as an extra member's is.
  for (const char* clash : {"path", "error", "result"}) {
    // "path" clashes with the extra member above, the other two with the envelope's own keys.
    EXPECT_TRUE(line(testkit::readImage(named.build()), clash).starts_with("failed: ")) << clash;
  }
}

TEST_F(PackageDocument, OnlyAPackageWithABuildTimeSettlesTheZone) {
  struct Case {
    const char* name;
    std::function<void(testkit::HeaderBuilder&)> fill;
    bool settles;
  };
  // The zone settles only if the first build time entry is an INT32 one that holds a value. The
  // remaining cases each break one part of that rule.
  const std::vector<Case> cases = {
      {"no build time", [](testkit::HeaderBuilder&) {}, false},
      {"an INT32 build time",
       [](testkit::HeaderBuilder& h) { h.addIntegers(kBuildTime, DataType::kInt32, {0}); }, true},
      {"an INT32 entry without values",
       [](testkit::HeaderBuilder& h) { h.addString(kName, "n").addRecord(kBuildTime, 4, 0, 0); },
       false},
      {"an INT16 entry",
       [](testkit::HeaderBuilder& h) { h.addIntegers(kBuildTime, DataType::kInt16, {5}); }, false},
      {"a NULL entry before an INT32 one",
       [](testkit::HeaderBuilder& h) {
         // The INT32 entry would be usable, but the NULL one before it is the first with this tag
         // and hides it.
         h.addString(kName, "n").addNull(kBuildTime).addIntegers(kBuildTime, DataType::kInt32, {0});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageBuilder package;
    c.fill(package.header());
    const std::string path = write("p.rpm", package.build());
    // A new zone for each case, so that isSettled speaks of this case alone. It uses the zone of
    // the machine, which is why the date is not compared in full below.
    SharedLocalZone zone{std::nullopt};
    const Formed formed = form(path, zone);
    EXPECT_TRUE(formed.ok);
    // Index 1 is right behind the opening brace, so this is a result document with the error
    // member first.
    EXPECT_EQ(formed.text.find(R"("error":null)"), 1u) << formed.text;
    EXPECT_EQ(zone.isSettled(), c.settles);
    // The year-one date must appear exactly when the zone was left unsettled.
    EXPECT_EQ(formed.text.find("0001-01-01T00:00:00Z") == std::string::npos, c.settles);
  }
  SharedLocalZone zone{std::nullopt};
  // A file that cannot be opened still gives a line, the error document, and has no build time to
  // settle the zone for.
  EXPECT_TRUE(form(directory_ + "/missing.rpm", zone).ok);
  EXPECT_FALSE(zone.isSettled());
}

// Threads that start together all need the zone at once; each gets the same document.
TEST_F(PackageDocument, ThreadsShareOneZone) {
  // 20700 seconds are 5 * 3600 + 45 * 60, hence the 05:45 in both the clock and the suffix.
  const std::string zonePath = writeZone("zone", 20700);
  PackageBuilder package;
  package.header().addIntegers(kBuildTime, DataType::kInt32, {0});
  const std::string path = write("p.rpm", package.build());
  const JsonValue pathValue = JsonValue::text(path);
  const std::vector<JsonMember> extra = {{"path", pathValue}};

  SharedLocalZone zone{std::string_view(zonePath)};
  // Sized before the first thread starts and not changed after, so the references to its elements
  // stay valid. A thread appends only to its own element, which needs no lock.
  std::vector<std::vector<std::string>> documents(4);
  std::vector<std::thread> threads;
  for (auto& own : documents) {
    // own is a reference, so the capture reaches the element of documents itself and not a loop
    // variable that ends with the iteration.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) own.push_back(form(path, zone, extra).text);
    });
  }
  // The documents may be read only after every thread has ended.
  for (std::thread& thread : threads) thread.join();
  for (const auto& own : documents) {
    for (const std::string& document : own) {
      // All 200 lines are checked, so a thread that wrote its date before the zone was settled
      // would be noticed.
      EXPECT_NE(document.find(R"("build_date":"1970-01-01T05:45:00+05:45")"), std::string::npos)
          << document;
    }
  }
}

}  // namespace
