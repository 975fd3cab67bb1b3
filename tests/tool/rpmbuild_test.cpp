// Packages built by the distribution's rpmbuild, read by pkgpeek and compared with what rpm
// itself reports. Skipped where rpmbuild is not installed; CI installs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit/json_parse.h"
#include "kit/process_runner.h"

namespace {

namespace fs = std::filesystem;
using testkit::JsonNode;
using testkit::parseJson;
using testkit::runProcess;

const std::vector<std::string> kToolEnvironment = {"PATH=/usr/bin:/bin", "LANG=C"};

// A build recipe with translated summaries and descriptions, texts that need escaping, and every
// field that pkgpeek reports.
constexpr const char* kRecipe = R"(Name:           peek-demo
Version:        2.5
Release:        3
Summary:        Plain summary
Summary(de):    Deutsche Zusammenfassung
Summary(fr):    Résumé français
License:        GPL-2.0-or-later AND MIT
Group:          Development/Tools
URL:            https://example.org/peek-demo?a=1&b=<2>
Vendor:         Demo "Vendor"
Packager:       Demo Packager <packager@example.org>
BuildArch:      noarch

%description
A description with "quotes", a back\slash, <tags> & ampersands,
and a second line.
%description -l de
Deutsche Beschreibung.

%install
mkdir -p %{buildroot}/usr/share/peek-demo
printf 'twelve bytes' > %{buildroot}/usr/share/peek-demo/data

%files
/usr/share/peek-demo/data
)";

// A recipe without a Group line: rpmbuild fills in its own default.
constexpr const char* kRecipeWithoutGroup = R"(Name:           no-group
Version:        1
Release:        1
Summary:        No group given
License:        MIT
BuildArch:      noarch

%description
Nothing here.

%files
)";

class RpmbuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/rpmbuild", X_OK) != 0 || access("/usr/bin/rpm", X_OK) != 0) {
      GTEST_SKIP() << "rpmbuild is not installed (Debian package rpm)";
    }
    char pattern[] = "/tmp/pkgpeek-rpmbuild-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    top_ = pattern;
  }
  void TearDown() override {
    if (!top_.empty()) fs::remove_all(top_);
  }

  // Builds the binary and source packages of the recipe; returns their paths.
  std::vector<std::string> build(const std::string& name, const char* recipe) {
    fs::create_directories(top_ / "recipes");
    const fs::path recipePath = top_ / "recipes" / (name + ".rpmspec");
    std::ofstream(recipePath) << recipe;
    const auto built = runProcess(
        "/usr/bin/rpmbuild",
        {"rpmbuild", "--define", "_topdir " + top_.string(), "--define",
         "_buildhost builder.example.org", "-ba", recipePath.string()},
        {"PATH=/usr/bin:/bin", "HOME=" + top_.string(), "LANG=C", "SOURCE_DATE_EPOCH=1700000000"});
    EXPECT_EQ(built.exitStatus, 0) << built.standardError;
    std::vector<std::string> packages;
    for (const auto& entry : fs::recursive_directory_iterator(top_)) {
      if (entry.path().extension() == ".rpm") packages.push_back(entry.path().string());
    }
    return packages;
  }

  static std::string rpmQuery(const std::string& package, const std::string& format) {
    return runProcess("/usr/bin/rpm",
                      {"rpm", "-qp", "--nosignature", "--nodigest", "--qf", format, package},
                      kToolEnvironment)
        .standardOutput;
  }

  static JsonNode peek(const std::string& package, const std::string& tz = "UTC") {
    const auto result = runProcess(PKGPEEK_BINARY, {"pkgpeek", package}, {"TZ=" + tz});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    auto document = parseJson(result.standardOutput);
    EXPECT_TRUE(document.has_value()) << result.standardOutput;
    const JsonNode* metadata = document ? document->find("result") : nullptr;
    EXPECT_TRUE(metadata && metadata->kind == JsonNode::Kind::kObject) << result.standardOutput;
    return metadata ? *metadata : JsonNode{};
  }

  fs::path top_;
};

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.insert(line);
  return result;
}

TEST_F(RpmbuildTest, FieldsAgreeWithRpm) {
  const std::vector<std::string> packages = build("peek-demo", kRecipe);
  ASSERT_EQ(packages.size(), 2u);
  for (const std::string& package : packages) {
    SCOPED_TRACE(package);
    const JsonNode metadata = peek(package);
    const bool source = package.ends_with(".src.rpm");
    // Plain string fields: rpm's value exactly, with missing ones shown as "" by pkgpeek.
    const std::pair<const char*, const char*> plain[] = {
        {"name", "NAME"},         {"version", "VERSION"},
        {"release", "RELEASE"},   {"architecture", "ARCH"},
        {"license", "LICENSE"},   {"build_host", "BUILDHOST"},
        {"packager", "PACKAGER"}, {"vendor", "VENDOR"},
        {"url", "URL"},           {"source_rpm", "SOURCERPM"},
    };
    for (const auto& [key, tag] : plain) {
      SCOPED_TRACE(key);
      std::string expected = rpmQuery(package, std::string("%{") + tag + "}");
      if (expected == "(none)") expected = "";
      ASSERT_NE(metadata.find(key), nullptr);
      EXPECT_EQ(metadata.find(key)->text, expected);
    }
    EXPECT_EQ(metadata.find("size")->text, rpmQuery(package, "%{SIZE}"));
    if (!source) {
      EXPECT_EQ(metadata.find("size")->text, "12");
    }
    EXPECT_EQ(metadata.find("source_rpm")->text, source ? "" : "peek-demo-2.5-3.src.rpm");

    const JsonNode* group = metadata.find("group");
    ASSERT_EQ(group->kind, JsonNode::Kind::kArray);
    ASSERT_EQ(group->elements.size(), 1u);
    EXPECT_EQ(group->elements[0].text, "Development/Tools");

    // Every translation is reported, joined by line feeds; rpm shows the first.
    EXPECT_EQ(
        lines(metadata.find("summary")->text),
        (std::set<std::string>{"Plain summary", "Deutsche Zusammenfassung", "Résumé français"}));
    EXPECT_TRUE(metadata.find("summary")->text.starts_with(rpmQuery(package, "%{SUMMARY}") + "\n"));
    EXPECT_TRUE(
        metadata.find("description")->text.starts_with(rpmQuery(package, "%{DESCRIPTION}")));
    EXPECT_NE(metadata.find("description")->text.find("Deutsche Beschreibung."), std::string::npos);

    // The build date in UTC and in a zone east of it agree with rpm's seconds.
    const long long seconds = std::stoll(rpmQuery(package, "%{BUILDTIME}"));
    char expected[32];
    const time_t instant = static_cast<time_t>(seconds);
    struct tm utc;
    gmtime_r(&instant, &utc);
    strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &utc);
    EXPECT_EQ(metadata.find("build_date")->text, expected);
    const time_t shifted = instant + 9 * 3600;
    gmtime_r(&shifted, &utc);
    strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S+09:00", &utc);
    const std::string tokyo = PKGPEEK_SOURCE_DIR "/tests/data/zoneinfo/Asia/Tokyo";
    EXPECT_EQ(peek(package, tokyo).find("build_date")->text, expected);
  }
}

TEST_F(RpmbuildTest, GroupLeftOutTakesRpmbuildsDefault) {
  // rpmbuild refuses an empty Group line and fills in a default when there is none, so a
  // group list without strings is only shown with crafted images (metadata document tests).
  const std::vector<std::string> packages = build("no-group", kRecipeWithoutGroup);
  ASSERT_FALSE(packages.empty());
  for (const std::string& package : packages) {
    SCOPED_TRACE(package);
    const JsonNode metadata = peek(package);
    const JsonNode* group = metadata.find("group");
    ASSERT_EQ(group->kind, JsonNode::Kind::kArray);
    ASSERT_EQ(group->elements.size(), 1u);
    EXPECT_EQ(group->elements[0].text, rpmQuery(package, "%{GROUP}"));
    EXPECT_EQ(metadata.find("packager")->text, "");
    EXPECT_EQ(metadata.find("vendor")->text, "");
  }
}

}  // namespace
