// One invocation through `run`, with its output caught in sinks: what each stream gets, in how
// many pieces, and the exit status, including the path where even the error document cannot
// be encoded (reached by a standard output that refuses the JSON writer its buffer).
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
using pkgpeek::RunOutput;

// Gathers the pieces it takes; refuses the writer a buffer for the first refusedLends
// documents, as if that memory were refused.
class CountingSink final : public JsonSink {
 public:
  explicit CountingSink(int refusedLends = 0) : refusedLends_(refusedLends) {}
  // Accepts whatever comes. Counting the calls, even one with an empty piece, tells a single write
  // from several that add up to the same bytes.
  bool take(std::string_view piece) override {
    bytes.append(piece);
    ++pieces;
    return true;
  }
  // Both arguments are ignored, so a refusal does not depend on the size asked for. Each refusal
  // uses up one count; at zero the answer is an empty LentBuffer, which is no refusal: rows with a
  // count of 0 still expect their whole document.
  LentBuffer lendBuffer(std::uint64_t, std::size_t) override {
    if (refusedLends_ == 0) return {};
    --refusedLends_;
    return {nullptr, true};
  }
  std::string bytes;
  int pieces = 0;

 private:
  int refusedLends_;
};

// The message goes in without JSON escaping, so it must hold no quotes, backslashes or control
// characters. The closing line feed counts in the sizes that refusedBuffer reports.
std::string errorDocument(const std::string& message) {
  return R"({"error":")" + message + R"(","result":null})" + "\n";
}

// The writer's failure when it is refused the buffer for this line.
std::string refusedBuffer(const std::string& line) {
  // For the "Path cannot be empty!" document the size is 10 + 21 + 16 characters and the line
  // feed, so the text says 48 bytes.
  return "json: cannot allocate " + std::to_string(line.size()) + " bytes for the document";
}

class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/pkgpeek-run-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    testkit::PackageBuilder package;
    package.header()
        .addString(pkgpeek::rpm::Tag::kName, "x")
        .addIntegers(pkgpeek::rpm::Tag::kBuildTime, pkgpeek::rpm::DataType::kInt32, {0});
    ASSERT_TRUE(testkit::writeFile(packagePath(), package.build()));
    testkit::TzifContent dayAhead;
    // 86400 seconds are 24 hours, one past the largest hour a written offset may have: the zone
    // itself loads, but a build date in it cannot be written.
    dayAhead.types = {{86400, false, "DAY"}};
    ASSERT_TRUE(testkit::writeFile(zonePath(), testkit::tzifBytes(dayAhead)));
  }
  // Runs even when SetUp failed. If mkdtemp made nothing, dir_ is still empty and remove_all finds
  // nothing to remove.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string packagePath() const { return dir_ + "/x.rpm"; }
  std::string zonePath() const { return dir_ + "/day-ahead"; }

  std::string dir_;
};

TEST_F(Run, WritesEachStreamInOnePieceAndReturnsTheExitStatus) {
  // The table below keeps bare pointers into package and dayAhead, so both strings must outlive
  // it.
  const std::string package = packagePath();
  const std::string dayAhead = "TZ=" + zonePath();
  // The package sets only a name and a build time of 0, which gives the 1970 date. The other
  // strings come out as "", the group as null and the size as 0, with the keys in alphabetical
  // order.
  const std::string document =
      R"({"error":null,"result":{"architecture":"","build_date":"1970-01-01T00:00:00Z",)"
      R"("build_host":"","description":"","group":null,"license":"","name":"x","packager":"",)"
      R"("release":"","size":0,"source_rpm":"","summary":"","url":"","vendor":"","version":""}})"
      "\n";
  const std::string convert = "Could not convert data to JSON: ";
  const std::string dayAheadRefused = convert +
                                      "json: error calling marshalJson for type DateTime: "
                                      "DateTime.marshalJson: timezone hour outside of range [0,23]";
  const std::string noPath = errorDocument("Path cannot be empty!");
  // The path is relative, so this row relies on the working directory having no file of that name.
  const std::string missing =
      errorDocument("Could not open package file: stat missing.rpm: no such file or directory");
  // This error document quotes the size of the refused result document; when it is refused too,
  // the last message quotes the size of this one instead.
  const std::string resultRefused = errorDocument(convert + refusedBuffer(document));
  const std::string usage = "Usage of pkgpeek:\n  -help\n    \tShow command usage\n";
  const std::string help =
      "Usage: pkgpeek <path>\n\nArguments:\n\t<path>    Path to the RPM package file you want to "
      "explore.\n\nOptions:\n\t--help    Show this help message and exit.\n\n";
  constexpr int kAll = 2;  // a result document and its error document
  const struct {
    const char* name;
    std::vector<const char*> argv;
    const char* zone;
    // How many documents in a row are refused. With 1, the package row loses its result document
    // but still gets resultRefused and status 0; with kAll it loses both, and plain text on
    // standard output comes with status 1. The help, usage and command-line error rows expect no
    // document, so kAll must not change them.
    int refusedLends;
    std::string standardOutput;
    std::string standardError;
    int exitStatus;
  } cases[] = {
      {"empty argument vector", {}, "TZ=UTC", 0, noPath, "", 0},
      {"program name only", {"pkgpeek"}, "TZ=UTC", 0, noPath, "", 0},
      {"package", {"pkgpeek", package.c_str()}, "TZ=UTC", 0, document, "", 0},
      {"missing file", {"pkgpeek", "missing.rpm"}, "TZ=UTC", 0, missing, "", 0},
      {"package whose build date cannot be written",
       {"pkgpeek", package.c_str()},
       dayAhead.c_str(),
       0,
       errorDocument(dayAheadRefused),
       "",
       0},
      {"help", {"pkgpeek", "-help"}, "TZ=UTC", kAll, help, "", 0},
      {"usage", {"pkgpeek", "-h"}, "TZ=UTC", kAll, "", usage, 0},
      {"command-line error",
       {"pkgpeek", "-x"},
       "TZ=UTC",
       kAll,
       "",
       "flag provided but not defined: -x\n" + usage,
       2},
      {"no path, error document cannot be encoded",
       {"pkgpeek"},
       "TZ=UTC",
       kAll,
       convert + refusedBuffer(noPath),
       "",
       1},
      {"empty argument vector, error document cannot be encoded",
       {},
       "TZ=UTC",
       kAll,
       convert + refusedBuffer(noPath),
       "",
       1},
      {"missing file, error document cannot be encoded",
       {"pkgpeek", "missing.rpm"},
       "TZ=UTC",
       kAll,
       convert + refusedBuffer(missing),
       "",
       1},
      {"result document cannot be encoded, its error document can",
       {"pkgpeek", package.c_str()},
       "TZ=UTC",
       1,
       resultRefused,
       "",
       0},
      {"neither the result document nor its error document can be encoded",
       {"pkgpeek", package.c_str()},
       "TZ=UTC",
       kAll,
       convert + refusedBuffer(resultRefused),
       "",
       1},
      {"build date cannot be written, nor the error document",
       {"pkgpeek", package.c_str()},
       dayAhead.c_str(),
       kAll,
       convert + refusedBuffer(errorDocument(dayAheadRefused)),
       "",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment ends at a null pointer, while the argument vector has no terminator and is
    // measured by its container, which lets it be empty.
    const char* const envp[] = {c.zone, nullptr};
    // New sinks for each row, so refusals and piece counts start afresh.
    CountingSink standardOutput(c.refusedLends);
    CountingSink standardError(c.refusedLends);
    const RunOutput output{standardOutput, standardError};
    EXPECT_EQ(pkgpeek::run(c.argv, envp, output), c.exitStatus);
    EXPECT_EQ(standardOutput.bytes, c.standardOutput);
    EXPECT_EQ(standardError.bytes, c.standardError);
    // A stream with nothing to say must not be written to at all: an empty piece would make the
    // count 1.
    EXPECT_EQ(standardOutput.pieces, c.standardOutput.empty() ? 0 : 1);
    EXPECT_EQ(standardError.pieces, c.standardError.empty() ? 0 : 1);
  }
}

// The overload without sinks returns both streams as strings. No build date is written here, so
// the environment can do without TZ.
TEST_F(Run, GathersWhatItPrintsInMemory) {
  const char* const argv[] = {"pkgpeek"};
  const char* const envp[] = {nullptr};
  const pkgpeek::Invocation invocation = pkgpeek::run(argv, envp);
  EXPECT_EQ(invocation.standardOutput, errorDocument("Path cannot be empty!"));
  EXPECT_EQ(invocation.standardError, "");
  EXPECT_EQ(invocation.exitStatus, 0);
}

}  // namespace
