// One invocation through `run`, with its output caught in sinks: what each stream gets, in how
// many pieces, and the exit status, including the path where even the error document cannot
// be encoded (reached by putting a failing writer in place of the real one).
#include "tool/run.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/rpm_image_builder.h"
#include "kit/tzif_writer.h"

namespace {

using pkgpeek::JsonSink;
using pkgpeek::JsonValue;
using pkgpeek::RunOutput;

class CountingSink final : public JsonSink {
 public:
  bool take(std::string_view piece) override {
    bytes.append(piece);
    ++pieces;
    return true;
  }
  std::string bytes;
  int pieces = 0;
};

pkgpeek::Result<std::uint64_t> failingWriter(const JsonValue&, JsonSink&, std::size_t) {
  return pkgpeek::Failure{"no room for the document"};
}

std::string errorDocument(const std::string& message) {
  return R"({"error":")" + message + R"(","result":null})" + "\n";
}

class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pkgpeek-run-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    testkit::PackageBuilder package;
    package.header()
        .addString(pkgpeek::rpm::Tag::kName, "x")
        .addIntegers(pkgpeek::rpm::Tag::kBuildTime, pkgpeek::rpm::DataType::kInt32, {0});
    ASSERT_TRUE(testkit::writeFile(packagePath(), package.build()));
    testkit::TzifContent dayAhead;
    dayAhead.types = {{86400, false, "DAY"}};
    ASSERT_TRUE(testkit::writeFile(zonePath(), testkit::tzifBytes(dayAhead)));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string packagePath() const { return dir_ + "/x.rpm"; }
  std::string zonePath() const { return dir_ + "/day-ahead"; }

  std::string dir_;
};

TEST_F(Run, WritesEachStreamInOnePieceAndReturnsTheExitStatus) {
  const std::string package = packagePath();
  const std::string dayAhead = "TZ=" + zonePath();
  const std::string document =
      R"({"error":null,"result":{"architecture":"","build_date":"1970-01-01T00:00:00Z",)"
      R"("build_host":"","description":"","group":null,"license":"","name":"x","packager":"",)"
      R"("release":"","size":0,"source_rpm":"","summary":"","url":"","vendor":"","version":""}})"
      "\n";
  const std::string noEncoding = "Could not convert data to JSON: no room for the document";
  const std::string dayAheadRefused =
      "Could not convert data to JSON: json: error calling marshalJson for type DateTime: "
      "DateTime.marshalJson: timezone hour outside of range [0,23]";
  const std::string usage = "Usage of pkgpeek:\n  -help\n    \tShow command usage\n";
  const std::string help =
      "Usage: pkgpeek <path>\n\nArguments:\n\t<path>    Path to the RPM package file you want to "
      "explore.\n\nOptions:\n\t--help    Show this help message and exit.\n\n";
  const struct {
    const char* name;
    std::vector<const char*> argv;
    const char* zone;
    bool encodingFails;
    std::string standardOutput;
    std::string standardError;
    int exitStatus;
  } cases[] = {
      {"empty argument vector", {}, "TZ=UTC", false, errorDocument("Path cannot be empty!"), "", 0},
      {"program name only",
       {"pkgpeek"},
       "TZ=UTC",
       false,
       errorDocument("Path cannot be empty!"),
       "",
       0},
      {"package", {"pkgpeek", package.c_str()}, "TZ=UTC", false, document, "", 0},
      {"package whose build date cannot be written",
       {"pkgpeek", package.c_str()},
       dayAhead.c_str(),
       false,
       errorDocument(dayAheadRefused),
       "",
       0},
      {"help", {"pkgpeek", "-help"}, "TZ=UTC", false, help, "", 0},
      {"usage", {"pkgpeek", "-h"}, "TZ=UTC", false, "", usage, 0},
      {"command-line error",
       {"pkgpeek", "-x"},
       "TZ=UTC",
       false,
       "",
       "flag provided but not defined: -x\n" + usage,
       2},
      // The failing writer stands in for the error document's only.
      {"no path, error document cannot be encoded", {"pkgpeek"}, "TZ=UTC", true, noEncoding, "", 1},
      {"empty argument vector, error document cannot be encoded",
       {},
       "TZ=UTC",
       true,
       noEncoding,
       "",
       1},
      {"missing file, error document cannot be encoded",
       {"pkgpeek", "missing.rpm"},
       "TZ=UTC",
       true,
       noEncoding,
       "",
       1},
      {"result document written without the error document's writer",
       {"pkgpeek", package.c_str()},
       "TZ=UTC",
       true,
       document,
       "",
       0},
      {"build date cannot be written, nor the error document",
       {"pkgpeek", package.c_str()},
       dayAhead.c_str(),
       true,
       noEncoding,
       "",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* const envp[] = {c.zone, nullptr};
    CountingSink standardOutput;
    CountingSink standardError;
    RunOutput output{standardOutput, standardError};
    if (c.encodingFails) output.writeErrorDocument = failingWriter;
    EXPECT_EQ(pkgpeek::run(c.argv, envp, output), c.exitStatus);
    EXPECT_EQ(standardOutput.bytes, c.standardOutput);
    EXPECT_EQ(standardError.bytes, c.standardError);
    EXPECT_EQ(standardOutput.pieces, c.standardOutput.empty() ? 0 : 1);
    EXPECT_EQ(standardError.pieces, c.standardError.empty() ? 0 : 1);
  }
}

TEST_F(Run, GathersWhatItPrintsInMemory) {
  const char* const argv[] = {"pkgpeek"};
  const char* const envp[] = {nullptr};
  const pkgpeek::Invocation invocation = pkgpeek::run(argv, envp);
  EXPECT_EQ(invocation.standardOutput, errorDocument("Path cannot be empty!"));
  EXPECT_EQ(invocation.standardError, "");
  EXPECT_EQ(invocation.exitStatus, 0);
}

}  // namespace
