// Runs the built pkgpeek binary as a separate process and compares standard output, standard
// error and the exit status to the byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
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

// Two routes start the tool. Tests that need captured output and an argument list go through
// runProcess; those that must control the output descriptor, signal state or file-size limit go
// through runWithStandardOutput, which forks and executes the binary directly. Expected text is
// assembled from kSampleDocument, kHelp, usage and errorDocument, so a change in the tool's
// wording is mostly made in one place here. The sample path is relative, so the tests depend on
// the working directory they are started in.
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

// Requested help goes to standard output with status 0, unlike the usage text below, which goes to
// standard error.
const std::string kHelp =
    "Usage: pkgpeek <path>\n\nArguments:\n\t<path>    Path to the RPM package file you want to "
    "explore.\n\nOptions:\n\t--help    Show this help message and exit.\n\n";

// The name is whatever the process received as its first argument, directories included.
std::string usage(const std::string& name) {
  return "Usage of " + name + ":\n  -help\n    \tShow command usage\n";
}

// The message is pasted in without JSON escaping, so callers must pass text that holds no quotes,
// backslashes or other characters the tool would escape.
std::string errorDocument(const std::string& message) {
  return R"({"error":")" + message + R"(","result":null})" + "\n";
}

// A status of 0 doesn't mean the package was read: failures to open a file are reported in the
// document and still exit with 0. Status 2 is for command lines that cannot be parsed.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> arguments;  // after the program name
  std::string standardOutput;
  std::string standardError;
  int exitStatus;
};

// The cases pin down the order of parsing. Flags are read up to the first positional argument or a
// double dash, and help is acted on only once they have all parsed. So "-help -x" fails on -x,
// while "-help -help=F sample" ends with help off and prints the sample's document.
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
    // The program name is added here and not in the table because the usage text echoes it.
    std::vector<std::string> argv{"pkgpeek"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // The expected build_date ends in Z, so the run must not depend on the zone of the machine.
    const ProcessResult result = runProcess(PKGPEEK_BINARY, argv, {"TZ=UTC"});
    EXPECT_EQ(result.standardOutput, c.standardOutput);
    EXPECT_EQ(result.standardError, c.standardError);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
  }
}

TEST(EndToEnd, UsageShowsProgramNameAsInvoked) {
  // The list holds C strings, and each pass converts one into a string of its own. The binary that
  // runs is the same each time; only the name it is told changes.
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

// A package file in a private directory, removed at the end.
class TemporaryPackage {
 public:
  // A constructor cannot return a failure, so an empty path() stands for one and callers have to
  // check it before use.
  explicit TemporaryPackage(const testkit::PackageBuilder& package) {
    char pattern[] = "/tmp/pkgpeek-end-to-end-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable array. On
    // failure directory_ stays empty and the destructor removes nothing.
    if (mkdtemp(pattern) == nullptr) return;
    directory_ = pattern;
    path_ = directory_ + "/p.rpm";
    // Only the path is cleared when writing fails; directory_ is kept so that the directory is
    // still removed.
    if (!testkit::writeFile(path_, package.build())) path_.clear();
  }
  // A copy would remove the same directory a second time, possibly while the other object still
  // uses it.
  TemporaryPackage(const TemporaryPackage&) = delete;
  TemporaryPackage& operator=(const TemporaryPackage&) = delete;
  ~TemporaryPackage() {
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
};

// Thirteen text fields all pointing at one string of 0x01 bytes: each byte is written as six,
// thirteen times over.
testkit::PackageBuilder amplification(std::size_t length) {
  testkit::PackageBuilder package;
  package.header().addString(Tag::kName, std::string(length, '\x01'));
  // The name's string is the first in the store, so a record of type 6 (string), offset 0 and
  // count 1 points at it again. Adding another string before the name would break this. With a
  // length of 1 MiB the store stays near 1 MiB, while the document grows to 13 * 6 = 78 MiB.
  for (const Tag tag : {Tag::kVersion, Tag::kRelease, Tag::kArch, Tag::kGroup, Tag::kLicense,
                        Tag::kSourceRpm, Tag::kBuildHost, Tag::kPackager, Tag::kVendor, Tag::kUrl,
                        Tag::kSummary, Tag::kDescription}) {
    package.header().addRecord(tag, 6, 0, 1);
  }
  return package;
}

std::string amplificationDocument(std::size_t length) {
  std::string text = "\"";
  // The doubled backslash yields the six characters of the escape, so a length of 2 gives 12
  // characters between the quotes.
  for (std::size_t i = 0; i < length; ++i) text += "\\u0001";
  text += "\"";
  std::string document = R"({"error":null,"result":{"architecture":)" + text +
                         R"(,"build_date":"0001-01-01T00:00:00Z","build_host":)" + text;
  // Keys are appended in the document's byte order, so both loops and the size between them must
  // keep their places. The group is a list and gets brackets around its one string.
  for (const char* key : {"description", "group", "license", "name", "packager", "release"}) {
    document +=
        ",\"" + std::string(key) + "\":" + (key == std::string("group") ? "[" + text + "]" : text);
  }
  // The package has no size entry, and a missing size is written as 0.
  document += ",\"size\":0";
  for (const char* key : {"source_rpm", "summary", "url", "vendor", "version"}) {
    document += ",\"" + std::string(key) + "\":" + text;
  }
  return document + "}}\n";
}

TEST(EndToEnd, AllocationLimits) {
#ifdef PKGPEEK_UNDER_ASAN
  GTEST_SKIP() << "the address sanitizer cannot run under a limit on address space";
#endif
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  // The static tool needs about 3 MiB of address space to start, the 1 MiB string as much
  // again, and a document longer than 16 MiB a 16 MiB buffer; the 32 MiB store 34 MiB.
  const TemporaryPackage amplified(amplification(1 << 20));
  testkit::PackageBuilder largeStore;
  // One byte is left for the terminating zero, which brings the string to exactly 32 MiB in the
  // store.
  largeStore.header().addString(Tag::kName, std::string((32 << 20) - 1, 'a'));
  const TemporaryPackage large(largeStore);
  ASSERT_FALSE(amplified.path().empty() || large.path().empty());
  // The limits are 40, 12 and 24 MiB. The first leaves room for the 16 MiB buffer but not for a 78
  // MiB document held whole; the second admits the string but not the buffer; the third is below
  // the 34 MiB that the large store needs.
  const struct {
    const char* name;
    const char* limit;
    std::string path;
    std::string standardOutput;
  } cases[] = {
      {"a document of 78 MiB is written through a bounded buffer", "--as=41943040",
       amplified.path(), amplificationDocument(1 << 20)},
      {"the buffer is refused", "--as=12582912", amplified.path(),
       errorDocument("Could not convert data to JSON: json: cannot allocate 16777216 bytes for "
                     "the document")},
      {"the reader's store is refused", "--as=25165824", large.path(),
       errorDocument("Could not open package file: read " + large.path() +
                     ": cannot allocate memory (v3.0)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // prlimit sets the limit on itself and then executes the tool, which inherits it, so the test
    // process keeps its own address space unrestricted.
    const ProcessResult result =
        runProcess("/usr/bin/prlimit", {"prlimit", c.limit, PKGPEEK_BINARY, c.path}, {"TZ=UTC"});
    EXPECT_EQ(result.standardOutput.size(), c.standardOutput.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of 78 MiB; the first
    // 200 bytes are enough to tell which document came out.
    EXPECT_TRUE(result.standardOutput == c.standardOutput) << result.standardOutput.substr(0, 200);
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(result.exitStatus, 0);
  }
}

// Starts the tool with standard output on fd, after prepare has run in the new process, and
// returns its wait status.
int runWithStandardOutput(const std::string& path, int fd, void (*prepare)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Running this after the fork leaves the test process's own signals and limits untouched.
    // Ignored signals, the blocked mask and resource limits all survive execve, so the tool starts
    // with them.
    prepare();
    dup2(fd, 1);
    const int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, 0);
    dup2(devNull, 2);
    const char* const argv[] = {"pkgpeek", path.c_str(), nullptr};
    const char* const envp[] = {"TZ=UTC", nullptr};
    execve(PKGPEEK_BINARY, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    // Reached only if execve fails. _exit skips the exit handlers and buffered output inherited
    // from the test process, and 127 makes the callers' checks fail.
    _exit(127);
  }
  int status = -1;
  // A signal can interrupt the wait before the child has ended, so EINTR means waiting again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void setSignal(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigaction(signal, &action, nullptr);
}

TEST(EndToEnd, WriteBeyondTheFileSizeLimitStopsQuietly) {
  char path[] = "/tmp/pkgpeek-fsize-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The first write is cut at the limit; the one after it must fail with EFBIG and not end
  // the process by the file-size signal.
  const int status = runWithStandardOutput(kSample, fd, [] {
    // The default action of this signal ends the process, so the tool itself has to prevent that;
    // a disposition inherited from the test runner could otherwise hide a failure.
    setSignal(SIGXFSZ, SIG_DFL);
    const rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  std::string written(200, '\0');
  // The child shares this descriptor's file offset, which its writes have moved, so pread reads
  // from 0 explicitly. A failed read of -1 becomes length 0, and asking for 200 bytes would reveal
  // output past the limit of 100.
  written.resize(static_cast<std::size_t>(std::max<ssize_t>(pread(fd, written.data(), 200, 0), 0)));
  // Cleaning up comes before the assertions because a failed ASSERT leaves the function at once.
  close(fd);
  unlink(path);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(written, kSampleDocument.substr(0, 100));
}

// An ignored or blocked SIGPIPE is inherited through execve, so the tool must undo both for the
// signal to end it in the last two cases.
TEST(EndToEnd, PipeWithoutReaderEndsTheProcessByItsSignal) {
  const struct {
    const char* name;
    void (*prepare)();
  } cases[] = {
      {"signal at its default", [] { setSignal(SIGPIPE, SIG_DFL); }},
      {"signal ignored by the parent", [] { setSignal(SIGPIPE, SIG_IGN); }},
      {"signal blocked by the parent",
       [] {
         sigset_t set;
         sigemptyset(&set);
         sigaddset(&set, SIGPIPE);
         sigprocmask(SIG_BLOCK, &set, nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The read end has to be closed before the fork. A copy inherited by the child would count as
    // a reader, and the write would fit in the pipe without an error.
    close(fds[0]);
    const int status = runWithStandardOutput(kSample, fds[1], c.prepare);
    close(fds[1]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  }
}

TEST(EndToEnd, ReasonTextOfAnUnlistedErrorNumber) {
  // Reading the tunnel device before it is set up fails with EBADFD.
  const int fd = open("/dev/net/tun", O_RDONLY);
  if (fd < 0) GTEST_SKIP() << "/dev/net/tun cannot be opened here";
  // This open only probes whether the device is available; the tool opens it again itself.
  close(fd);
  const ProcessResult result = runProcess(PKGPEEK_BINARY, {"pkgpeek", "/dev/net/tun"}, {"TZ=UTC"});
  EXPECT_EQ(result.standardOutput,
            errorDocument("Could not open package file: read /dev/net/tun: file descriptor in bad "
                          "state"));
  EXPECT_EQ(result.exitStatus, 0);
}

}  // namespace
