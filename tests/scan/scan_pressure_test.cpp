// pkgpeek-scan when something runs short: memory refused at several limits of address space,
// worker threads that cannot start, and SIGINT or SIGTERM in the middle of a line. Every run
// must end with whole lines, one for each input in input order, never with an abort.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/rpm_image_builder.h"
#include "kit/sanitizers.h"
#include "scan_process.h"

namespace {

namespace fs = std::filesystem;
using scantest::runScan;
using scantest::ScanCall;
using scantest::ScanResult;
using scantest::splitLines;
using testkit::DataType;
using testkit::Tag;

// A package whose name is `bytes` bytes of 0x01: each is written as \u0001, so its line is
// six times as long.
testkit::Bytes controlBytesPackage(std::size_t bytes) {
  testkit::PackageBuilder package;
  package.header()
      .addString(Tag::kName, std::string(bytes, '\x01'))
      .addIntegers(Tag::kBuildTime, DataType::kInt32, {86400});
  return package.build();
}

testkit::Bytes smallPackage(const std::string& name) {
  testkit::PackageBuilder package;
  package.header()
      .addString(Tag::kName, name)
      .addString(Tag::kVersion, "1.0")
      .addIntegers(Tag::kBuildTime, DataType::kInt32, {86400});
  return package.build();
}

// The line with a "path" member holding path (plain ASCII here) put in its place.
std::string withPath(std::string pkgpeekLine, const std::string& path) {
  const std::string member = R"(,"path":")" + path + "\"";
  return pkgpeekLine.insert(pkgpeekLine.find(R"(,"result":)"), member);
}

std::string errorLine(const std::string& message, const std::string& path) {
  return R"({"error":")" + message + R"(","path":")" + path + R"(","result":null})";
}

bool hasPrlimit() {
  return ::access("/usr/bin/prlimit", X_OK) == 0;
}

// The address space, in MiB, in which pkgpeek-scan can start and print its version: 2 for
// the static program, more when it is linked with shared libraries (the C library and its
// loader when URLs are built in, or every library under the sanitizers' builds), which are
// mapped before the first line of the program runs. libcurl is opened only for a URL.
int startupMebibytes() {
  for (int mebibytes = 2; mebibytes < 256; ++mebibytes) {
    ScanCall call({"--as=" + std::to_string(mebibytes << 20), PKGPEEK_SCAN_BINARY, "--version"});
    call.executable = "/usr/bin/prlimit";
    if (runScan(call).exitStatus == 0) return mebibytes;
  }
  return 256;
}

class ScanPressure : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pkgpeek-scan-pressure.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string put(const std::string& name, const testkit::Bytes& bytes) {
    const std::string path = root_ + "/" + name;
    EXPECT_TRUE(testkit::writeFile(path, bytes));
    return path;
  }

  std::string root_;
};

TEST_F(ScanPressure, EveryInputGetsItsLineWhateverTheMemoryLimit) {
#ifdef PKGPEEK_UNDER_ASAN
  GTEST_SKIP() << "the address sanitizer cannot run under a limit on address space";
#endif
  if (!hasPrlimit()) GTEST_SKIP() << "prlimit is not installed";
  // Lines of about 21 MB (written straight to the output in its turn), 8.4 MB and 4.8 MB,
  // small ones and a missing file, in a list of 28.
  const std::string huge = put("huge.rpm", controlBytesPackage(3500000));
  const std::string large = put("large.rpm", controlBytesPackage(1400000));
  const std::string medium = put("medium.rpm", controlBytesPackage(800000));
  const std::string small = put("small.rpm", smallPackage("small"));
  const std::string missing = root_ + "/missing.rpm";
  const std::vector<std::string> kinds = {large, small, medium, missing, small, large, huge};
  std::vector<std::string> inputs;
  std::string list;
  for (int round = 0; round < 4; ++round) {
    for (const std::string& path : kinds) {
      inputs.push_back(path);
      list += path + "\n";
    }
  }
  const std::string listPath = put("list", testkit::Bytes(list.begin(), list.end()));
  std::vector<std::string> fullLines;
  for (const std::string& path : {large, medium, small, missing, huge}) {
    std::string line = scantest::pkgpeekLine(path, {"TZ=UTC"});
    line.pop_back();
    fullLines.push_back(withPath(line, path));
  }
  const auto expectedLines = [&](const std::string& path) {
    const std::size_t kind = path == large     ? 0
                             : path == medium  ? 1
                             : path == small   ? 2
                             : path == missing ? 3
                                               : 4;
    // A line whose memory is refused is the error document that pkgpeek prints for that; the
    // memory is the line's with its line feed, or the 16 MiB piece of a longer one.
    return std::vector<std::string>{
        fullLines[kind],
        errorLine("Could not convert data to JSON: json: cannot allocate " +
                      std::to_string(std::min<std::size_t>(fullLines[kind].size() + 1, 16 << 20)) +
                      " bytes for the document",
                  path),
        errorLine("Could not open package file: read " + path + ": cannot allocate memory", path),
        errorLine("Could not open package file: read " + path + ": cannot allocate memory (v3.0)",
                  path)};
  };

  // Limits from 12 to 64 MiB for the static program; a program that needs more to start gets
  // that much more, so that each limit presses on the reading and not on the loading.
  const int beyondStatic = startupMebibytes() - 2;
  for (const char* jobs : {"1", "8"}) {
    for (const int limit : {12, 16, 24, 32, 48, 64}) {
      const int mebibytes = limit + beyondStatic;
      SCOPED_TRACE(std::string("-j ") + jobs + ", " + std::to_string(mebibytes) + " MiB");
      ScanCall call({"--as=" + std::to_string(mebibytes << 20), PKGPEEK_SCAN_BINARY, "-j", jobs,
                     "--no-progress", "-T", listPath});
      call.executable = "/usr/bin/prlimit";
      const ScanResult result = runScan(call);
      EXPECT_EQ(result.exitStatus, 1) << result.standardError;
      const std::vector<std::string> lines = splitLines(result.standardOutput);
      ASSERT_EQ(lines.size(), inputs.size()) << result.standardError;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string> allowed = expectedLines(inputs[i]);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), lines[i]), allowed.end())
            << "line " << i << ": " << lines[i].substr(0, 300);
      }
    }
  }
}

TEST_F(ScanPressure, ThreadsThatCannotStartAreDoneWithout) {
#ifdef PKGPEEK_UNDER_ASAN
  GTEST_SKIP() << "the address sanitizer cannot run under a limit on address space";
#endif
  if (!hasPrlimit()) GTEST_SKIP() << "prlimit is not installed";
  std::string list;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string path = put("p" + std::to_string(i) + ".rpm", smallPackage("p"));
    list += path + "\n";
    std::string line = scantest::pkgpeekLine(path, {"TZ=UTC"});
    line.pop_back();
    expected.push_back(withPath(line, path));
  }
  const std::string listPath = put("list", testkit::Bytes(list.begin(), list.end()));
  // Each thread's stack takes 8 MiB of address space: under these limits the writer and a
  // worker, the writer alone, or not even the writer can start (plus what a program linked
  // with shared libraries needs beyond the static one, as above).
  const int beyondStatic = startupMebibytes() - 2;
  for (const int limit : {12, 20, 28}) {
    const int mebibytes = limit + beyondStatic;
    SCOPED_TRACE(std::to_string(mebibytes) + " MiB");
    ScanCall call({"--as=" + std::to_string(mebibytes << 20), PKGPEEK_SCAN_BINARY, "-j", "8",
                   "--no-progress", "-T", listPath});
    call.executable = "/usr/bin/prlimit";
    const ScanResult result = runScan(call);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(splitLines(result.standardOutput), expected);
  }
}

// Starts the scan with its standard output on a pipe that is not read until it is told to,
// standard input and standard error on /dev/null.
struct RunningScan {
  pid_t pid = -1;
  int output = -1;
};

RunningScan startScan(const std::vector<std::string>& arguments) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 0);
    ::dup2(devNull, 2);
    std::vector<char*> argv;
    std::string name = "pkgpeek-scan";
    argv.push_back(name.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    char tz[] = "TZ=UTC";
    char* envp[] = {tz, nullptr};
    ::execve(PKGPEEK_SCAN_BINARY, argv.data(), envp);
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

TEST_F(ScanPressure, AnEndingSignalFinishesTheLineBeingWritten) {
  // The first line (about 24 MB, written straight to the output) fills the pipe and waits for
  // its reader in the middle of the line; the signal comes then.
  const std::string big = put("big.rpm", controlBytesPackage(4 << 20));
  const std::string small = put("small.rpm", smallPackage("small"));
  for (const int signalNumber : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signalNumber);
    const RunningScan scan = startScan({"-j", "2", "--no-progress", big, small, big, small});
    ASSERT_GT(scan.pid, 0);
    pollfd readable{scan.output, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 60000), 1);
    ::kill(scan.pid, signalNumber);
    std::string output;
    char buffer[65536];
    for (ssize_t got; (got = ::read(scan.output, buffer, sizeof buffer)) > 0;) {
      output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(scan.output);
    int status = 0;
    ASSERT_EQ(::waitpid(scan.pid, &status, 0), scan.pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + signalNumber);
    const std::vector<std::string> lines = splitLines(output);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_LT(lines.size(), 4u);
    EXPECT_TRUE(lines[0].starts_with(R"({"error":null,"path":")" + big));
  }
}

}  // namespace
