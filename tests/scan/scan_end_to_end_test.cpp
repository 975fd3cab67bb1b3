// Runs the pkgpeek-scan binary over trees of packages and compares every line with what the
// pkgpeek binary prints for the same path under the same TZ, once the "path" member is taken
// out. Also the order, the exit statuses, lists, a closed or full output, an unreadable A tree too
// deep for paths, under a small limit on descriptors. directory and the progress display on a
// terminal.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/files.h"
#include "kit/json_parse.h"
#include "kit/rpm_image_builder.h"
#include "kit/tzif_writer.h"
#include "scan_process.h"

namespace {

namespace fs = std::filesystem;
using scantest::ErrorKind;
using scantest::OutputKind;
using scantest::runScan;
using scantest::ScanCall;
using scantest::ScanResult;
using scantest::SplitLine;
using scantest::splitLines;
using scantest::takePathOut;
using testkit::DataType;
using testkit::Tag;

const std::string kSample = "samples/pkgpeek-sample-1.0-1.noarch.rpm";
const std::string kRealCorpus = "tests/data/packages";
// A file name with a quote, a backslash, a tab, a line feed and a byte that begins no UTF-8
// sequence.
const std::string kOddName = "odd \"name\" \\ \t\n\xff.rpm";

testkit::Bytes smallPackage(const std::string& name, std::optional<std::int64_t> buildTime) {
  testkit::PackageBuilder package;
  package.header()
      .addString(Tag::kName, name)
      .addString(Tag::kVersion, "1.0")
      .addString(Tag::kRelease, "1")
      .addString(Tag::kArch, "noarch")
      .addStrings(Tag::kGroup, DataType::kStringArray, {"Tests"})
      .addIntegers(Tag::kSize, DataType::kInt32, {static_cast<std::int64_t>(name.size())})
      .addStrings(Tag::kSummary, DataType::kI18nString, {"summary of " + name, "zweite"});
  if (buildTime) package.header().addIntegers(Tag::kBuildTime, DataType::kInt32, {*buildTime});
  return package.build();
}

// A package whose summary and description are one 2 MiB string of 0x01 bytes: each byte is
// written as \u0001, so the line is about 24 MiB, more than the scan holds in memory.
testkit::Bytes amplifyingPackage() {
  testkit::PackageBuilder package;
  package.header().addString(Tag::kName, "amplifying");
  const std::uint32_t offset = package.header().appendStore(std::string(2 << 20, '\x01') + '\0');
  package.header()
      .addRecord(Tag::kSummary, 6, offset, 1)
      .addRecord(Tag::kDescription, 6, offset, 1);
  package.header().addIntegers(Tag::kBuildTime, DataType::kInt32, {86400});
  return package.build();
}

std::string readFile(const std::string& path) {
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buffer[65536];
  ssize_t got;
  while (fd >= 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0) {
    content.append(buffer, static_cast<std::size_t>(got));
  }
  if (fd >= 0) ::close(fd);
  return content;
}

std::string makeTemporaryDirectory(const std::string& parent = "/tmp") {
  std::string pattern = parent + "/pkgpeek-scan-test.XXXXXX";
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

// The package files under root as the walk must list them, found another way: regular files
// (through links) named *.rpm, directories entered but never through a link, in byte order.
std::vector<std::string> expectedWalk(const std::string& root) {
  std::vector<std::string> paths;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    if (path.ends_with(".rpm") && entry.is_regular_file()) paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// What a JSON reader gets back for a path: the one byte of kOddName that begins no UTF-8
// sequence is read as U+FFFD.
std::string asDecoded(std::string path) {
  const std::size_t at = path.find('\xff');
  if (at != std::string::npos) path.replace(at, 1, "\xEF\xBF\xBD");
  return path;
}

// Every line against pkgpeek's for its path, in the order given.
void expectPkgpeeksLines(const std::string& output, const std::vector<std::string>& paths,
                         const std::vector<std::string>& environment) {
  const std::vector<std::string> lines = splitLines(output);
  ASSERT_EQ(lines.size(), paths.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const SplitLine split = takePathOut(lines[i]);
    EXPECT_EQ(split.path, asDecoded(paths[i]));
    EXPECT_EQ(split.withoutPath + "\n", scantest::pkgpeekLine(paths[i], environment));
  }
}

class ScanEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = makeTemporaryDirectory();
    ASSERT_FALSE(root_.empty());
    const fs::path root(root_);
    fs::create_directories(root / "a");
    fs::create_directories(root / "dir.rpm");
    fs::create_directories(root / "many");
    const auto put = [&](const fs::path& path, const testkit::Bytes& bytes) {
      ASSERT_TRUE(testkit::writeFile(path.string(), bytes)) << path;
    };
    // "a-b.rpm" sorts before "a/c.rpm" ('-' is 0x2D, '/' is 0x2F), though "a" < "a-b.rpm".
    put(root / "a-b.rpm", smallPackage("a-b", 0));
    put(root / "a" / "c.rpm", smallPackage("c", -1));
    put(root / "a" / "z.rpm", smallPackage("no build time", std::nullopt));
    put(root / "dir.rpm" / "inner.rpm", smallPackage("inner", 2147483647));
    put(root / "big.rpm", amplifyingPackage());
    put(root / kOddName, smallPackage("odd", 1000000000));
    for (int i = 0; i < 40; ++i) {
      const std::string name = "p" + std::to_string(100 + i);
      put(root / "many" / (name + ".rpm"), smallPackage(name, 1700000000 + i * 86400 * 50));
    }
    ASSERT_TRUE(testkit::writeFile((root / "sample.rpm").string(), readFile(kSample)));
    ASSERT_TRUE(testkit::writeFile((root / "empty.rpm").string(), std::string()));
    ASSERT_TRUE(
        testkit::writeFile((root / "short.rpm").string(), std::string("\xed\xab\xee\xdb", 4)));
    ASSERT_TRUE(testkit::writeFile((root / "notes.txt").string(), std::string("not a package")));
    ASSERT_TRUE(testkit::writeFile((root / "shout.RPM").string(), readFile(kSample)));
    // Followed: a link to a file. Left out: links to a directory and to nothing, a FIFO
    // (which would hold the scan if it were opened).
    fs::create_symlink("sample.rpm", root / "file-link.rpm");
    fs::create_directory_symlink("a", root / "dir-link.rpm");
    fs::create_symlink("nowhere", root / "dangling.rpm");
    ASSERT_EQ(::mkfifo((root / "fifo.rpm").c_str(), 0600), 0);

    // A zone 5:45 ahead of UTC, so that build dates show the TZ that the scan got.
    testkit::TzifContent zone;
    zone.types = {testkit::TzifLocalTimeType{20700, false, "+0545"}};
    zone.footer = "<+0545>-5:45";
    zonePath_ = (root / "zone").string();
    ASSERT_TRUE(testkit::writeFile(zonePath_, testkit::tzifBytes(zone)));
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  static std::vector<std::vector<std::string>> environments() {
    return {{"TZ=UTC"}, {"TZ=" + zonePath_}};
  }

  static std::string root_;
  static std::string zonePath_;
};

std::string ScanEndToEnd::root_;
std::string ScanEndToEnd::zonePath_;

TEST_F(ScanEndToEnd, EveryLineIsPkgpeeksLinePlusItsPath) {
  const std::vector<std::string> paths = expectedWalk(root_);
  ASSERT_EQ(paths.size(), 50u);  // the 40 of many/, 9 beside them and the followed link
  for (const auto& environment : environments()) {
    SCOPED_TRACE(environment[0]);
    ScanCall call({"-j", "4", root_});
    call.environment = environment;
    const ScanResult result = runScan(call);
    EXPECT_EQ(result.exitStatus, 1);  // empty.rpm and short.rpm are error documents
    EXPECT_EQ(result.standardError, "");
    expectPkgpeeksLines(result.standardOutput, paths, environment);
  }
}

TEST_F(ScanEndToEnd, RealPackageCorpus) {
  if (!fs::is_directory(kRealCorpus)) GTEST_SKIP() << kRealCorpus << " is not in this tree";
  const std::vector<std::string> paths = expectedWalk(kRealCorpus);
  for (const auto& environment : environments()) {
    SCOPED_TRACE(environment[0]);
    ScanCall call({kRealCorpus});
    call.environment = environment;
    const ScanResult result = runScan(call);
    EXPECT_LE(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "");
    expectPkgpeeksLines(result.standardOutput, paths, environment);
  }
}

TEST_F(ScanEndToEnd, OneWorkerAndFourGiveTheSameBytes) {
  const ScanResult one = runScan(ScanCall({"--jobs=1", root_}));
  for (int run = 0; run < 3; ++run) {
    const ScanResult four = runScan(ScanCall({"--jobs=4", root_}));
    EXPECT_EQ(four.exitStatus, one.exitStatus);
    EXPECT_TRUE(four.standardOutput == one.standardOutput) << "run " << run;
  }
}

TEST_F(ScanEndToEnd, Lists) {
  const std::string listPath = root_ + "/list.txt";
  ASSERT_TRUE(testkit::writeFile(
      listPath, root_ + "/a/c.rpm\n\n" + root_ + "/missing.rpm\n" + root_ + "/dir.rpm"));
  const std::string odd = root_ + "/" + kOddName;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string standardInput;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"NUL-separated on standard input: a directory is a package path there, an empty "
       "entry is skipped, the last needs no NUL",
       {"-0", "--files-from=-"},
       odd + '\0' + root_ + "/dir.rpm" + '\0' + '\0' + root_ + "/sample.rpm",
       {odd, root_ + "/dir.rpm", root_ + "/sample.rpm"}},
      {"paths on the command line come before the list's, which is read line by line",
       {"--files-from", listPath, root_ + "/dir.rpm", "missing.rpm"},
       "",
       {root_ + "/dir.rpm/inner.rpm", "missing.rpm", root_ + "/a/c.rpm", root_ + "/missing.rpm",
        root_ + "/dir.rpm"}},
      {"several lists are read in the order given, standard input among them",
       {"-T", listPath, "-T-", "--files-from", listPath},
       root_ + "/sample.rpm\n",
       {root_ + "/a/c.rpm", root_ + "/missing.rpm", root_ + "/dir.rpm", root_ + "/sample.rpm",
        root_ + "/a/c.rpm", root_ + "/missing.rpm", root_ + "/dir.rpm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanCall call(c.arguments);
    call.standardInput = c.standardInput;
    const ScanResult result = runScan(call);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "");
    expectPkgpeeksLines(result.standardOutput, c.paths, {"TZ=UTC"});
  }
}

TEST_F(ScanEndToEnd, ExitStatusesAndMessages) {
  const std::string usage =
      "Usage: pkgpeek-scan [OPTION]... [PATH]...\n"
      "Try 'pkgpeek-scan --help' for more information.\n";
  const std::string firstLine = splitLines(runScan(ScanCall({root_})).standardOutput)[0];
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    OutputKind output;
    int exitStatus;
    std::string standardError;
    std::string standardOutput;  // checked when not empty
  };
  const Case cases[] = {
      {"every package read", {root_ + "/a"}, OutputKind::kPipe, 0, "", ""},
      {"one error document", {root_ + "/a", root_ + "/short.rpm"}, OutputKind::kPipe, 1, "", ""},
      {"no path and no list",
       {"-j2"},
       OutputKind::kPipe,
       2,
       "pkgpeek-scan: no PATH and no --files-from list given\n" + usage,
       ""},
      {"an unknown option",
       {root_, "--frobnicate"},
       OutputKind::kPipe,
       2,
       "pkgpeek-scan: unrecognized option '--frobnicate'\n" + usage,
       ""},
      {"a list that cannot be opened",
       {"--files-from=" + root_ + "/no-list"},
       OutputKind::kPipe,
       2,
       "pkgpeek-scan: cannot open the list " + root_ + "/no-list: no such file or directory\n",
       ""},
      {"a bad number of jobs",
       {"-j", "x", root_},
       OutputKind::kPipe,
       2,
       "pkgpeek-scan: invalid number of jobs 'x' (1 to 1024)\n" + usage,
       ""},
      {"version", {"--version"}, OutputKind::kPipe, 0, "", "pkgpeek-scan 0.1.0\n"},
      {"output that fails",
       {root_},
       OutputKind::kDevFull,
       3,
       "pkgpeek-scan: cannot write the output: no space left on device\n",
       ""},
      {"a pipe closed before the first line",
       {root_},
       OutputKind::kClosedPipe,
       128 + SIGPIPE,
       "",
       ""},
      {"a reader that takes one line, as | head -n 1",
       {root_},
       OutputKind::kFirstLineThenClosed,
       128 + SIGPIPE,
       "",
       firstLine + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanCall call(c.arguments);
    call.output = c.output;
    const ScanResult result = runScan(call);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.standardError, c.standardError);
    if (!c.standardOutput.empty()) {
      EXPECT_EQ(result.standardOutput, c.standardOutput);
    }
  }
  const ScanResult help = runScan(ScanCall({"--help"}));
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_TRUE(help.standardOutput.starts_with("Usage: pkgpeek-scan [OPTION]... [PATH]...\n"));
  EXPECT_EQ(help.standardError, "");
}

// A directory the scan cannot open gives one error line in its place, and the walk goes on.
// Root may open any directory, so as root the scan runs as the unprivileged user 65534, from
// a copy of the binary that that user may run.
TEST(ScanUnreadableDirectory, GivesOneErrorLineWithItsPath) {
  const std::string root = makeTemporaryDirectory();
  ASSERT_FALSE(root.empty());
  fs::create_directories(root + "/tree/locked");
  ASSERT_TRUE(testkit::writeFile(root + "/tree/a.rpm", smallPackage("a", 0)));
  ASSERT_TRUE(testkit::writeFile(root + "/tree/locked/x.rpm", smallPackage("x", 0)));
  ASSERT_TRUE(testkit::writeFile(root + "/tree/z.rpm", std::string("short")));
  ScanCall call({root + "/tree"});
  if (::geteuid() == 0) {
    call.userId = 65534;
    call.executable = root + "/pkgpeek-scan";
    fs::copy_file(PKGPEEK_SCAN_BINARY, call.executable);
    for (const std::string& path :
         {root, root + "/tree", root + "/tree/a.rpm", root + "/tree/z.rpm"}) {
      ::chmod(path.c_str(), fs::is_directory(path) ? 0755 : 0644);
    }
    ::chmod(call.executable.c_str(), 0755);
  }
  ::chmod((root + "/tree/locked").c_str(), 0);
  const ScanResult result = runScan(call);
  ::chmod((root + "/tree/locked").c_str(), 0755);

  const std::vector<std::string> lines = splitLines(result.standardOutput);
  ASSERT_EQ(lines.size(), 3u) << result.standardOutput << result.standardError;
  EXPECT_EQ(takePathOut(lines[0]).withoutPath + "\n",
            scantest::pkgpeekLine(root + "/tree/a.rpm", {"TZ=UTC"}));
  EXPECT_EQ(lines[1], R"({"error":"Could not read directory: open )" + root +
                          R"(/tree/locked: permission denied","path":")" + root +
                          R"(/tree/locked","result":null})");
  EXPECT_EQ(takePathOut(lines[2]).withoutPath + "\n",
            scantest::pkgpeekLine(root + "/tree/z.rpm", {"TZ=UTC"}));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardError, "");
  fs::remove_all(root);
}

// The second package of the list is a FIFO: the scan waits in its open, with one package
// done, until the test opens the FIFO's other end. Where progress is expected, that happens
// once the display shows "1/2"; elsewhere after a while in which nothing may be shown.
TEST(ScanProgress, ShownOnATerminalOrWhenAskedAndErasedAtTheEnd) {
  const std::string root = makeTemporaryDirectory();
  ASSERT_FALSE(root.empty());
  const std::string fifo = root + "/held.rpm";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(testkit::writeFile(root + "/list", kSample + "\n" + fifo + "\n"));
  struct Case {
    const char* name;
    ErrorKind error;
    std::vector<std::string> options;
    bool shown;
  };
  const Case cases[] = {
      {"terminal", ErrorKind::kTerminal, {}, true},
      {"terminal, --no-progress", ErrorKind::kTerminal, {"--no-progress"}, false},
      {"pipe", ErrorKind::kPipe, {}, false},
      {"pipe, --progress", ErrorKind::kPipe, {"--progress"}, true},
      {"--progress then --no-progress", ErrorKind::kPipe, {"--progress", "--no-progress"}, false},
  };
  const std::string frameStart = "\rpkgpeek-scan: 1/2 packages, 0 errors, ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::condition_variable seen;
    bool halfway = false;
    std::thread releaser([&] {
      std::unique_lock lock(mutex);
      seen.wait_for(lock, c.shown ? std::chrono::seconds(30) : std::chrono::milliseconds(400),
                    [&] { return halfway; });
      ::close(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    });
    ScanCall call(c.options);
    call.error = c.error;
    call.arguments.push_back("--files-from=" + root + "/list");
    call.onStandardError = [&](const std::string& soFar) {
      if (soFar.find(frameStart) == std::string::npos) return;
      const std::lock_guard lock(mutex);
      halfway = true;
      seen.notify_one();
    };
    const auto started = std::chrono::steady_clock::now();
    const ScanResult result = runScan(call);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    releaser.join();

    EXPECT_EQ(splitLines(result.standardOutput).size(), 2u);
    EXPECT_EQ(result.exitStatus, 1);  // the FIFO gave no package
    if (!c.shown) {
      EXPECT_EQ(result.standardError, "");
      continue;
    }
    EXPECT_TRUE(result.standardError.starts_with(frameStart)) << result.standardError;
    EXPECT_TRUE(result.standardError.ends_with("\x1b[K\r\x1b[K")) << result.standardError;
    EXPECT_EQ(result.standardError.find('\n'), std::string::npos);
    // At most ten frames a second, plus the erasing one.
    const auto frames = std::count(result.standardError.begin(), result.standardError.end(), '\r');
    const auto tenths =
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100;
    EXPECT_LE(frames, tenths + 2);
  }
  fs::remove_all(root);
}

}  // namespace

namespace {

// Directory trees too deep for paths: made, filled and removed with descriptors only.
class OpenDirectory {
 public:
  explicit OpenDirectory(int fd) : fd_(fd) {}
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  ~OpenDirectory() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Moves to the directory name relative to this one.
  bool enter(const char* name) {
    const int next = ::openat(fd_, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return false;
    ::close(fd_);
    fd_ = next;
    return true;
  }
  bool put(const char* name, const testkit::Bytes& bytes) const {
    const int fd = ::openat(fd_, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written =
        ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return written;
  }

 private:
  int fd_;
};

// Removes the tree at root, of any depth: down by names, up through "..", one descriptor.
void removeTree(const std::string& root) {
  OpenDirectory at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;  // from root down to where `at` is
  while (at.fd() >= 0) {
    std::string subdirectory;
    DIR* stream = ::fdopendir(::fcntl(at.fd(), F_DUPFD_CLOEXEC, 0));
    ASSERT_NE(stream, nullptr);
    while (const dirent* entry = ::readdir(stream)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (::unlinkat(at.fd(), name.c_str(), 0) != 0 && errno == EISDIR) {
        subdirectory = name;
        break;
      }
    }
    ::closedir(stream);
    if (!subdirectory.empty()) {
      ASSERT_TRUE(at.enter(subdirectory.c_str()));
      names.push_back(subdirectory);
    } else if (names.empty()) {
      break;
    } else {
      ASSERT_TRUE(at.enter(".."));
      ASSERT_EQ(::unlinkat(at.fd(), names.back().c_str(), AT_REMOVEDIR), 0);
      names.pop_back();
    }
  }
  ::rmdir(root.c_str());
}

// A tree 10,000 directories deep, far past the longest path the system takes, and 200
// directories side by side, each with a package, walked with 64 descriptors allowed.
TEST(ScanDeepTree, EveryPackageIsReadWithItsFullPathUnderASmallDescriptorLimit) {
  // In memory where the system has a place for it: a disk's file system may take seconds to
  // remove 10,000 directories.
  const std::string root =
      makeTemporaryDirectory(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(::mkdir((root + "/deep").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/wide").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/copies").c_str(), 0755), 0);
  constexpr int kLevels = 10000;
  // At each depth named here, "a.rpm" comes before the subdirectory "d" and "z.rpm" after it,
  // so the walk must find the shallow directories again on its way up.
  const std::vector<std::pair<int, std::string>> placed = {
      {1, "a.rpm"},       {2000, "a.rpm"}, {5000, "a.rpm"},
      {kLevels, "a.rpm"}, {9000, "z.rpm"}, {3, "z.rpm"}};  // in walk order
  std::vector<std::string> paths;                          // as the scan must print them
  std::vector<std::string> copies;  // the same bytes at a short path, for pkgpeek
  {
    OpenDirectory at(::open((root + "/deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string path = root + "/deep";
    std::vector<std::string> deepPaths(placed.size());
    for (int level = 1; level <= kLevels; ++level) {
      ASSERT_EQ(::mkdirat(at.fd(), "d", 0755), 0) << level;
      ASSERT_TRUE(at.enter("d")) << level;
      path += "/d";
      for (std::size_t i = 0; i < placed.size(); ++i) {
        if (placed[i].first != level) continue;
        const std::string name = "deep" + std::to_string(i);
        const testkit::Bytes bytes = smallPackage(name, level);
        ASSERT_TRUE(at.put(placed[i].second.c_str(), bytes));
        ASSERT_TRUE(testkit::writeFile(root + "/copies/" + name, bytes));
        deepPaths[i] = path + "/" + placed[i].second;
      }
    }
    paths = deepPaths;
  }
  for (std::size_t i = 0; i < placed.size(); ++i) {
    copies.push_back(root + "/copies/deep" + std::to_string(i));
  }
  ASSERT_TRUE(testkit::writeFile(root + "/copies/wide", smallPackage("wide", 0)));
  for (int i = 0; i < 200; ++i) {
    const std::string directory = root + "/wide/w" + std::to_string(1000 + i);
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
    ASSERT_TRUE(testkit::writeFile(directory + "/p.rpm", smallPackage("wide", 0)));
    paths.push_back(directory + "/p.rpm");
    copies.push_back(root + "/copies/wide");
  }

  ScanCall call({"-c", "ulimit -n 64 && exec \"$0\" \"$@\"", PKGPEEK_SCAN_BINARY, "-j", "2",
                 root + "/deep", root + "/wide"});
  call.executable = "/bin/sh";
  const ScanResult result = runScan(call);
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  const std::vector<std::string> lines = splitLines(result.standardOutput);
  ASSERT_EQ(lines.size(), paths.size()) << result.standardOutput.substr(0, 2000);
  std::map<std::string, std::string> pkgpeekLines;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(copies[i]);
    const SplitLine split = takePathOut(lines[i]);
    EXPECT_EQ(split.path, paths[i]);
    auto [known, isNew] = pkgpeekLines.try_emplace(copies[i]);
    if (isNew) known->second = scantest::pkgpeekLine(copies[i], call.environment);
    EXPECT_EQ(split.withoutPath + "\n", known->second);
  }
  removeTree(root);
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
