// Runs the built pkgpeek binary as a separate process and compares standard output, standard
// error and the exit status to the byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/process_runner.h"
#include "kit/rpm_image_builder.h"
#include "kit/sanitizers.h"

namespace {

using pkgpeek::rpm::Tag;
using testkit::ProcessResult;
using testkit::runProcess;

const std::string kSample = "samples/pkgpeek-sample-1.0-1.noarch.rpm";

const std::string kSampleDocument =
    R"({"error":null,"result":{"architecture":"noarch","build_date":"2026-12-15T03:31:49Z",)"
    R"("build_host":"build.example.org","description":"A tiny package with a single text file, )"
    R"(built to show what pkgpeek prints:\nname, version, release, architecture, group, size and )"
    R"(the other fields.","group":["Documentation"],"license":"MIT","name":"pkgpeek-sample",)"
    R"("packager":"pkgpeek developers \u003cpkgpeek@example.org\u003e","release":"1","size":39,)"
    R"("source_rpm":"pkgpeek-sample-1.0-1.src.rpm","summary":"A small sample package for trying )"
    R"(pkgpeek","url":"https://example.org/pkgpeek-sample","vendor":"pkgpeek developers",)"
    R"("version":"1.0"}})"
    "\n";

const std::string kHelp =
    "Usage: pkgpeek <path>\n\nArguments:\n\t<path>    Path to the RPM package file you want to "
    "explore.\n\nOptions:\n\t--help    Show this help message and exit.\n\n";

std::string usage(const std::string& name) {
  return "Usage of " + name + ":\n  -help\n    \tShow command usage\n";
}

std::string errorDocument(const std::string& message) {
  return R"({"error":")" + message + R"(","result":null})" + "\n";
}

struct CommandLineCase {
  const char* name;
  std::vector<std::string> arguments;  // after the program name
  std::string standardOutput;
  std::string standardError;
  int exitStatus;
};

TEST(EndToEnd, CommandLine) {
  const std::string empty = errorDocument("Path cannot be empty!");
  const std::string cli = usage("pkgpeek");
  const std::string missing =
      "Could not open package file: stat missing.rpm: no such file or directory";
  const CommandLineCase cases[] = {
      {"no arguments", {}, empty, "", 0},
      {"empty argument", {""}, empty, "", 0},
      {"empty argument before a path", {"", kSample}, empty, "", 0},
      {"single-dash help", {"-help"}, kHelp, "", 0},
      {"double-dash help before a path", {"--help", "missing.rpm"}, kHelp, "", 0},
      {"help then false as a separate argument", {"-help", "false"}, kHelp, "", 0},
      {"help=true", {"--help=true"}, kHelp, "", 0},
      {"help after the path is ignored", {kSample, "-help"}, kSampleDocument, "", 0},
      {"help=false before the path", {"-help=false", kSample}, kSampleDocument, "", 0},
      {"help=0 before the path", {"--help=0", kSample}, kSampleDocument, "", 0},
      {"help then help=F", {"-help", "-help=F", kSample}, kSampleDocument, "", 0},
      {"help=yes",
       {"-help=yes", kSample},
       "",
       "invalid boolean value \"yes\" for -help: parse error\n" + cli,
       2},
      {"help with an empty value",
       {"--help="},
       "",
       "invalid boolean value \"\" for -help: parse error\n" + cli,
       2},
      {"h", {"-h"}, "", cli, 0},
      {"h with two dashes and a value", {"--h=nonsense", kSample}, "", cli, 0},
      {"help then h", {"-help", "-h"}, "", cli, 0},
      {"other letter case", {"-HELP"}, "", "flag provided but not defined: -HELP\n" + cli, 2},
      {"undefined flag with a value",
       {"--x=1"},
       "",
       "flag provided but not defined: -x\n" + cli,
       2},
      {"help then an undefined flag",
       {"-help", "-x"},
       "",
       "flag provided but not defined: -x\n" + cli,
       2},
      {"three dashes", {"---help"}, "", "bad flag syntax: ---help\n" + cli, 2},
      {"dash equals", {"-=x"}, "", "bad flag syntax: -=x\n" + cli, 2},
      {"path that looks like a flag",
       {"-package.rpm"},
       "",
       "flag provided but not defined: -package.rpm\n" + cli,
       2},
      {"double dash makes the rest positional",
       {"--", "-help"},
       errorDocument("Could not open package file: stat -help: no such file or directory"),
       "",
       0},
      {"lone dash is a file name",
       {"-"},
       errorDocument("Could not open package file: stat -: no such file or directory"),
       "",
       0},
      {"missing file", {"missing.rpm"}, errorDocument(missing), "", 0},
      {"second path is never looked at", {kSample, "missing.rpm"}, kSampleDocument, "", 0},
  };
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{"pkgpeek"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult result = runProcess(PKGPEEK_BINARY, argv, {"TZ=UTC"});
    EXPECT_EQ(result.standardOutput, c.standardOutput);
    EXPECT_EQ(result.standardError, c.standardError);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
  }
}

TEST(EndToEnd, UsageShowsProgramNameAsInvoked) {
  for (const std::string name : {"/usr/local/bin/peek", "./pkgpeek", "rpm-meta"}) {
    SCOPED_TRACE(name);
    const ProcessResult h = runProcess(PKGPEEK_BINARY, {name, "-h"});
    EXPECT_EQ(h.standardError, usage(name));
    EXPECT_EQ(h.exitStatus, 0);
    const ProcessResult bad = runProcess(PKGPEEK_BINARY, {name, "-nope"});
    EXPECT_EQ(bad.standardError, "flag provided but not defined: -nope\n" + usage(name));
    EXPECT_EQ(bad.exitStatus, 2);
    // The help text always names the tool itself.
    EXPECT_EQ(runProcess(PKGPEEK_BINARY, {name, "--help"}).standardOutput, kHelp);
  }
}

TEST(EndToEnd, DocumentTooLargeForMemoryIsAnErrorDocument) {
#ifdef PKGPEEK_UNDER_ASAN
  GTEST_SKIP() << "the address sanitizer cannot run under a limit on address space";
#endif
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  // Twelve text fields share one 8 MiB string of control bytes, each written as six bytes:
  // a document of about 600 MB from an 8 MiB package.
  testkit::PackageBuilder package;
  package.header().addString(Tag::kName, std::string(8 << 20, '\x01'));
  for (const Tag tag :
       {Tag::kVersion, Tag::kRelease, Tag::kArch, Tag::kLicense, Tag::kSourceRpm, Tag::kBuildHost,
        Tag::kPackager, Tag::kVendor, Tag::kUrl, Tag::kSummary, Tag::kDescription}) {
    package.header().addRecord(tag, 6, 0, 1);
  }
  char path[] = "/tmp/pkgpeek-large-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(testkit::writeFile(path, package.build()));
  const ProcessResult result = runProcess(
      "/usr/bin/prlimit", {"prlimit", "--as=268435456", PKGPEEK_BINARY, path}, {"TZ=UTC"});
  unlink(path);
  EXPECT_EQ(result.standardOutput,
            errorDocument("Could not convert data to JSON: json: cannot allocate 603980023 "
                          "bytes for the document"));
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.exitStatus, 0);
}

}  // namespace
