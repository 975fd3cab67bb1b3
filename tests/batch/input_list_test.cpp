// Listing the inputs of a batch: the walk's order and what it leaves out, stopping early, and
// lists read in pieces with either separator.
#include "batch/input_list.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "kit/files.h"

// While set, directory entries come without their type (d_type DT_UNKNOWN), as some file
// systems give them; the walk must then find each entry's type itself.
bool hideEntryTypes = false;

// Stands in for the C library's readdir in this program, the walk's calls included.
extern "C" dirent* readdir(DIR* stream) {
  using Readdir = dirent* (*)(DIR*);
  static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  dirent* entry = real(stream);
  if (entry != nullptr && hideEntryTypes) entry->d_type = DT_UNKNOWN;
  return entry;
}

// While above zero, the directory streams that may still be had; the next one is refused
// for want of memory, once.
int streamsBeforeRefusal = -1;

extern "C" DIR* fdopendir(int fd) {
  using Fdopendir = DIR* (*)(int);
  static const auto real = reinterpret_cast<Fdopendir>(::dlsym(RTLD_NEXT, "fdopendir"));
  if (streamsBeforeRefusal == 0) {
    streamsBeforeRefusal = -1;
    errno = ENOMEM;
    return nullptr;
  }
  if (streamsBeforeRefusal > 0) --streamsBeforeRefusal;
  return real(fd);
}

namespace {

namespace fs = std::filesystem;
using pkgpeek::batch::Input;
using pkgpeek::batch::InputSink;

// Hands each input to a function; counts the times the listing was about to wait.
class FunctionSink final : public InputSink {
 public:
  explicit FunctionSink(std::function<bool(Input&&)> add) : add_(std::move(add)) {}
  bool add(Input&& input) override { return add_(std::move(input)); }
  void beforeWaiting() override { ++waits; }
  int waits = 0;

 private:
  std::function<bool(Input&&)> add_;
};

class InputList : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/input-list-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  void touch(const std::string& relative) {
    fs::create_directories(fs::path(root_ + "/" + relative).parent_path());
    ASSERT_TRUE(testkit::writeFile(root_ + "/" + relative, std::string("x")));
  }

  // Every input handed on, as the path (relative to the root) or "failure:" and the path.
  std::vector<std::string> walk(std::size_t stopAfter = SIZE_MAX) {
    std::vector<std::string> seen;
    FunctionSink sink([&](Input&& input) {
      const std::string relative = input.path.substr(root_.size() + 1);
      seen.push_back(input.listingFailure ? "failure:" + relative : relative);
      return seen.size() < stopAfter;
    });
    const bool completed = pkgpeek::batch::walkDirectory(root_, sink);
    EXPECT_EQ(completed, stopAfter == SIZE_MAX);
    return seen;
  }

  std::string root_;
};

TEST_F(InputList, WalkListsPackageFilesInByteOrderOfTheirPaths) {
  for (const char* name :
       {"b.rpm", "a/c.rpm", "a-b.rpm", "a.rpm", "A.rpm", "\xc3\xa9.rpm", "z/y/x/w.rpm",
        ".hidden/.rpm", "empty/", "notes.txt", "X.RPM", "rpm", "a/b/rpm.rpm"}) {
    if (std::string(name).ends_with("/")) {
      fs::create_directories(root_ + "/" + name);
    } else {
      touch(name);
    }
  }
  // Bytes from 0x80 up sort after ASCII; "a-b.rpm" before "a.rpm" before "a/...".
  EXPECT_EQ(walk(),
            (std::vector<std::string>{".hidden/.rpm", "A.rpm", "a-b.rpm", "a.rpm", "a/b/rpm.rpm",
                                      "a/c.rpm", "b.rpm", "z/y/x/w.rpm", "\xc3\xa9.rpm"}));
}

TEST_F(InputList, WalkFollowsLinksToFilesOnly) {
  touch("d/p.rpm");
  fs::create_symlink("d/p.rpm", root_ + "/file-link.rpm");
  fs::create_directory_symlink("d", root_ + "/dir-link");
  fs::create_directory_symlink("d", root_ + "/dir-link.rpm");
  fs::create_symlink("missing", root_ + "/dangling.rpm");
  fs::create_symlink("loop.rpm", root_ + "/loop.rpm");
  ASSERT_EQ(::mkfifo((root_ + "/fifo.rpm").c_str(), 0600), 0);
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "entry types hidden" : "entry types given");
    hideEntryTypes = hidden;
    EXPECT_EQ(walk(), (std::vector<std::string>{"d/p.rpm", "file-link.rpm"}));
    hideEntryTypes = false;
  }
}

// A directory whose stream cannot be had is one input with the failure, and the walk goes on.
TEST_F(InputList, ADirectoryThatCannotBeReadIsOneFailure) {
  for (const char* name : {"d/p.rpm", "e.rpm"}) touch(name);
  std::vector<std::tuple<std::string, std::string, int>> seen;
  FunctionSink sink([&](Input&& input) {
    seen.emplace_back(input.path, input.listingFailure ? input.listingFailure->text : "",
                      input.listingFailure ? input.listingFailure->number : 0);
    return true;
  });
  streamsBeforeRefusal = 1;  // the root's stream, then d's is refused
  EXPECT_TRUE(pkgpeek::batch::walkDirectory(root_, sink));
  const std::vector<std::tuple<std::string, std::string, int>> expected = {
      {root_ + "/d", "Could not read directory: open " + root_ + "/d: cannot allocate memory",
       ENOMEM},
      {root_ + "/e.rpm", "", 0}};
  EXPECT_EQ(seen, expected);
}

TEST_F(InputList, WalkStopsWhenTheConsumerSaysSo) {
  for (const char* name : {"a/1.rpm", "a/2.rpm", "b/3.rpm"}) touch(name);
  EXPECT_EQ(walk(2), (std::vector<std::string>{"a/1.rpm", "a/2.rpm"}));
}

TEST_F(InputList, DeepTreesNeedNeitherRecursionNorADescriptorPerLevel) {
  std::string deep;
  for (int level = 0; level < 200; ++level) deep += "d/";
  touch(deep + "p.rpm");
  touch("q.rpm");
  EXPECT_EQ(walk(), (std::vector<std::string>{deep + "p.rpm", "q.rpm"}));
}

TEST(ListPaths, DirectoriesAreWalkedAndEverythingElseIsAPackagePath) {
  char pattern[] = "/tmp/input-list-test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  ASSERT_TRUE(testkit::writeFile(root + "/in.rpm", std::string("x")));
  ASSERT_TRUE(testkit::writeFile(root + "/notes.txt", std::string("x")));
  fs::create_directory_symlink(root, root + ".link");
  const std::vector<std::string> paths = {root + "/notes.txt", "", root, root + ".link/",
                                          root + "/missing"};
  std::vector<std::string> seen;
  FunctionSink sink([&](Input&& input) {
    seen.push_back(input.path);
    return true;
  });
  EXPECT_TRUE(pkgpeek::batch::listPaths(paths, sink));
  fs::remove(root + ".link");
  fs::remove_all(root);
  EXPECT_EQ(seen, (std::vector<std::string>{root + "/notes.txt", "", root + "/in.rpm",
                                            root + ".link/in.rpm", root + "/missing"}));
}

struct ListRead {
  int error;
  std::vector<std::string> entries;
};

// The list's bytes through a pipe, fed by a thread in pieces of `piece` bytes.
ListRead readList(const std::string& bytes, char separator, std::size_t piece = 65536) {
  std::signal(SIGPIPE, SIG_IGN);  // the feeder of a list that ends early
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread feeder([&] {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::size_t size = std::min(piece, bytes.size() - at);
      if (::write(fds[1], bytes.data() + at, size) != static_cast<ssize_t>(size)) break;
    }
    ::close(fds[1]);
  });
  ListRead read;
  FunctionSink sink([&](Input&& input) {
    read.entries.push_back(input.path);
    return true;
  });
  read.error = pkgpeek::batch::listFromFile(fds[0], separator, sink);
  ::close(fds[0]);
  feeder.join();
  return read;
}

TEST(ListFromFile, EntriesWhateverThePieces) {
  const std::string longEntry(100000, 'e');  // spans two reads of the list
  struct Case {
    const char* name;
    std::string bytes;
    char separator;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"lines", "a\nb\n", '\n', {"a", "b"}},
      {"the last line without its line feed", "a\nb", '\n', {"a", "b"}},
      {"empty lines are skipped", "\n\na\n\n\nb\n\n", '\n', {"a", "b"}},
      {"nothing", "", '\n', {}},
      {"NUL-separated: line feeds and blanks belong to the path",
       std::string("x\ny \0\0z", 7),
       '\0',
       {"x\ny ", "z"}},
      {"an entry longer than one read", "a\n" + longEntry + "\nb", '\n', {"a", longEntry, "b"}},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{65536}}) {
      SCOPED_TRACE(std::string(c.name) + ", written " + std::to_string(piece) + " at a time");
      if (piece == 1 && c.bytes.size() > 1000) continue;
      const ListRead read = readList(c.bytes, c.separator, piece);
      EXPECT_EQ(read.error, 0);
      EXPECT_EQ(read.entries, c.entries);
    }
  }
}

TEST(ListFromFile, FailuresEndTheList) {
  const ListRead tooLong = readList("a\n" + std::string((1 << 20) + 1, 'e') + "\nb\n", '\n');
  EXPECT_EQ(tooLong.error, ENAMETOOLONG);
  EXPECT_EQ(tooLong.entries, std::vector<std::string>{"a"});

  const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  FunctionSink ignore([](Input&&) { return true; });
  EXPECT_EQ(pkgpeek::batch::listFromFile(directory, '\n', ignore), EISDIR);
  ::close(directory);
}

TEST(ListFromFile, StopsWhenTheConsumerSaysSo) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "a\nb\nc\n", 6), 6);
  ::close(fds[1]);
  std::vector<std::string> seen;
  FunctionSink sink([&](Input&& input) {
    seen.push_back(input.path);
    return seen.size() < 2;
  });
  EXPECT_EQ(pkgpeek::batch::listFromFile(fds[0], '\n', sink), 0);
  ::close(fds[0]);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
