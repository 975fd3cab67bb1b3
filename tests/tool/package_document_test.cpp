// pkgpeek's document for a path with extra members: where they go, what is refused, and the
// local zone shared by threads, settled only by a package that holds a build time.
#include "tool/package_document.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
using testkit::PackageBuilder;
using testkit::Tag;

// Small packages are built, written to a private directory and turned into documents by form(),
// which also checks what has to hold for each call whatever the test is about. The tests then vary
// one input at a time: the extra members, the build time entry, or the number of threads using a
// zone. Paths to a missing file in the same directory supply the error documents.
constexpr Tag kName = Tag::kName, kBuildTime = Tag::kBuildTime;

// Files that a test writes, removed at its end.
class PackageDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/package-document-test.XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so tests can rely on the
    // directory being there.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Writing the same name again replaces the earlier file, which the loops over cases depend on.
  // The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string write(const std::string& name, const testkit::Bytes& bytes) {
    const std::string path = directory_ + "/" + name;
    EXPECT_TRUE(testkit::writeFile(path, bytes));
    return path;
  }

  std::string directory_;
};

// ok is false only when the call itself fails. A document that reports an unreadable package still
// counts as ok.
struct Formed {
  bool ok;
  std::string text;  // the document, or the failure's text
};

// The document without its line feed.
Formed form(const std::string& path, SharedLocalZone& zone, std::vector<JsonMember> extra = {}) {
  StringSink sink;
  auto kind = pkgpeek::writePackageDocumentLine(path, zone, extra, sink);
  if (!kind) {
    // A refused call must not have written part of a document.
    EXPECT_EQ(sink.bytes, "");
    return {false, kind.error().text};
  }
  EXPECT_TRUE(sink.bytes.ends_with("\n"));
  sink.bytes.pop_back();
  // The reported kind and the text must agree: an error document is exactly one without
  // "error":null. Quotes within member values are escaped, so such a value cannot match by
  // accident.
  EXPECT_EQ(*kind == DocumentKind::kError, sink.bytes.find(R"("error":null)") == std::string::npos);
  return {true, sink.bytes};
}

TEST_F(PackageDocument, ExtraMembersTakeTheirPlaceInByteOrder) {
  PackageBuilder package;
  package.header().addString(kName, "n");
  const std::string packagePath = write("p.rpm", package.build());
  SharedLocalZone utc{std::string_view()};
  const std::string result = form(packagePath, utc).text;
  const std::string failure = form(directory_ + "/missing.rpm", utc).text;
  ASSERT_TRUE(result.starts_with(R"({"error":null,"result":{)")) << result;
  // What remains is the result member together with the brace that closes the whole document; the
  // case that adds a member after result cuts that brace off first.
  const std::string metadata = result.substr(std::string(R"({"error":null,)").size());
  // Skipping the opening brace and stopping before ,"result":null} leaves just the "error":"..."
  // member. With the marker at index p, that is p - 1 characters.
  const std::string message = failure.substr(1, failure.find(R"(,"result":null})") - 1);

  const JsonValue quoted = JsonValue::text("a \"quoted\" <path>");
  struct Case {
    const char* name;
    std::vector<JsonMember> extra;
    std::string expectedResult;
    std::string expectedFailure;
  };
  // Keys sort by their bytes, so a and count come before error, path falls between error and
  // result, and zone follows result, in whatever order the caller gave them.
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
    EXPECT_EQ(form(packagePath, utc, c.extra).text, c.expectedResult);
    EXPECT_EQ(form(directory_ + "/missing.rpm", utc, c.extra).text, c.expectedFailure);
  }
}

TEST_F(PackageDocument, ExtraMembersThatClashAreRefused) {
  const std::string packagePath = write("p.rpm", PackageBuilder().build());
  SharedLocalZone utc{std::string_view()};
  // A key may clash with one of the document's own members or with another extra member.
  const std::vector<std::vector<JsonMember>> clashes = {
      {{"error", JsonValue::null()}},
      {{"result", JsonValue::null()}},
      {{"path", JsonValue::text("a")}, {"path", JsonValue::text("b")}},
  };
  for (const auto& extra : clashes) {
    SCOPED_TRACE(extra.back().key);
    EXPECT_FALSE(form(packagePath, utc, extra).ok);
    // An empty path would normally produce an error document, so this shows that a clash is
    // refused whatever the path leads to.
    EXPECT_FALSE(form("", utc, extra).ok);
  }
}

TEST_F(PackageDocument, OnlyAPackageWithABuildTimeSettlesTheZone) {
  struct Case {
    const char* name;
    std::function<void(testkit::HeaderBuilder&)> fill;
    bool settles;
  };
  // Only an INT32 entry with at least one value counts. In the record 4, 0, 0 the type is INT32
  // but the count is 0, and the NULL entry hides the valid one after it because the first entry
  // decides.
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
         h.addString(kName, "n").addNull(kBuildTime).addIntegers(kBuildTime, DataType::kInt32, {0});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageBuilder package;
    c.fill(package.header());
    const std::string path = write("p.rpm", package.build());
    // A settled zone stays settled, so each case needs a new one.
    SharedLocalZone zone{std::nullopt};
    const Formed formed = form(path, zone);
    EXPECT_TRUE(formed.ok);
    // Index 1 is right after the opening brace, so the document starts with a null error and the
    // package was read.
    EXPECT_EQ(formed.text.find(R"("error":null)"), 1u) << formed.text;
    EXPECT_EQ(zone.isSettled(), c.settles);
    // The year 1 date appears exactly when the zone was left alone. The real date isn't compared,
    // since this test doesn't fix the zone's offset.
    EXPECT_EQ(formed.text.find("0001-01-01T00:00:00Z") == std::string::npos, c.settles);
  }
  SharedLocalZone zone{std::nullopt};
  // A file that cannot be opened has no build time to write, so it must not settle the zone
  // either.
  EXPECT_TRUE(form(directory_ + "/missing.rpm", zone).ok);
  EXPECT_FALSE(zone.isSettled());
}

// Threads that start together all need the zone at once; each gets the same document.
TEST_F(PackageDocument, ThreadsShareOneZone) {
  testkit::TzifContent content;
  // 20700 seconds are 5 hours and 45 minutes, an offset that also exercises the minutes.
  content.types = {{20700, false, "+0545"}};
  const std::string zonePath = directory_ + "/zone";
  ASSERT_TRUE(testkit::writeFile(zonePath, testkit::tzifBytes(content)));
  PackageBuilder package;
  package.header().addIntegers(kBuildTime, DataType::kInt32, {0});
  const std::string path = write("p.rpm", package.build());
  const JsonValue pathValue = JsonValue::text(path);
  const std::vector<JsonMember> extra = {{"path", pathValue}};

  SharedLocalZone zone{std::string_view(zonePath)};
  // All four lists exist before the first thread starts and the outer vector isn't resized
  // afterwards, so each thread can append to its own list without a lock.
  std::vector<std::vector<std::string>> documents(4);
  std::vector<std::thread> threads;
  for (auto& own : documents) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) own.push_back(form(path, zone, extra).text);
    });
  }
  // The lists may be read only after every thread has finished.
  for (std::thread& thread : threads) thread.join();
  for (const auto& own : documents) {
    for (const std::string& document : own) {
      EXPECT_NE(document.find(R"("build_date":"1970-01-01T05:45:00+05:45")"), std::string::npos)
          << document;
    }
  }
}

}  // namespace
