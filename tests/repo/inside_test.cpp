// A local repository's files are opened inside its directory: by the kernel's resolution
// beneath it, and by the walk that stands in for it, the same paths open or are refused.
#include "repo/inside.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "kit/files.h"

namespace {

using pkgpeek::repo::Resolution;

// Every test gets a fresh temporary tree: a repository directory with files and links in it, and a
// file named secret beside it as the thing that must not be reached. SetUp builds the tree and
// holds a descriptor of the repository, from which paths are resolved. The helper opened() turns
// each outcome, content or errno, into one string, so a table can list both kinds alike.
class Inside : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array, and top_ can be taken
    // from it only after the call.
    char pattern[] = "/tmp/pkgpeek-inside-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    top_ = pattern;
    const std::string repository = top_ + "/repository";
    ASSERT_EQ(mkdir(repository.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((repository + "/sub").c_str(), 0700), 0);
    ASSERT_TRUE(testkit::writeFile(repository + "/sub/a.rpm", "a"));
    ASSERT_TRUE(testkit::writeFile(top_ + "/secret", "s"));
    ASSERT_EQ(symlink("sub/a.rpm", (repository + "/link-in").c_str()), 0);
    ASSERT_EQ(symlink("sub", (repository + "/directory-in").c_str()), 0);
    ASSERT_EQ(symlink("../secret", (repository + "/link-out").c_str()), 0);
    ASSERT_EQ(symlink((top_ + "/secret").c_str(), (repository + "/link-absolute").c_str()), 0);
    // This link leads from sub back to the repository, so "sub/up/../secret" climbs to top_ and
    // would reach the outside file if nothing stopped it.
    ASSERT_EQ(symlink("..", (repository + "/sub/up").c_str()), 0);
    ASSERT_EQ(symlink("/proc/self/fd", (repository + "/fds").c_str()), 0);
    ASSERT_EQ(mkfifo((repository + "/pipe").c_str(), 0600), 0);
    directory_ = open(repository.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory_, 0);
  }
  void TearDown() override {
    // Still -1 when an assertion ended SetUp before the open.
    if (directory_ >= 0) close(directory_);
    ASSERT_EQ(std::system(("rm -rf " + top_).c_str()), 0);
  }

  // What the file opened holds, or the errno.
  std::string opened(std::string_view path, Resolution resolution, int flags = O_RDONLY) {
    // Failure comes back as a negated errno in the return value, so errno itself isn't consulted.
    // One byte is enough to tell the files apart: "a" is the inside one, "s" would mean the path
    // got out.
    const int fd = pkgpeek::repo::openInside(directory_, path, flags, resolution);
    if (fd < 0) return "errno " + std::to_string(-fd);
    char byte = 0;
    const ssize_t got = read(fd, &byte, 1);
    close(fd);
    return got == 1 ? std::string(1, byte) : "read " + std::to_string(got);
  }

  std::string top_;
  int directory_ = -1;
};

TEST_F(Inside, OpensWhatIsInsideAndRefusesWhatLeadsOut) {
  const std::string a = "a";
  const std::string out = "errno " + std::to_string(EXDEV);
  const std::string loop = "errno " + std::to_string(ELOOP);
  const std::string notDirectory = "errno " + std::to_string(ENOTDIR);
  const std::string invalid = "errno " + std::to_string(EINVAL);
  // The two outcomes differ where the walk is stricter. It refuses ".." even when the path stays
  // inside, so "sub/../sub/a.rpm" gives EXDEV, and it follows no link: one at the end gives ELOOP,
  // one in the middle ENOTDIR.
  const struct {
    std::string path;
    std::string kernel;  // Resolution::kKernel's outcome
    std::string walk;    // Resolution::kWalk's
  } cases[] = {
      {"sub/a.rpm", a, a},
      {"./sub//a.rpm", a, a},
      {"sub/../sub/a.rpm", a, out},
      {"link-in", a, loop},
      {"directory-in/a.rpm", a, notDirectory},
      {"../secret", out, out},
      {"sub/../../secret", out, out},
      {"link-out", out, loop},
      {"link-absolute", out, loop},
      {"sub/up/../secret", out, notDirectory},
      {"fds/0", out, notDirectory},
      {"/etc/passwd", invalid, invalid},
      {"sub/missing.rpm", "errno " + std::to_string(ENOENT), "errno " + std::to_string(ENOENT)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opened(c.path, Resolution::kKernel), c.kernel) << c.path;
    EXPECT_EQ(opened(c.path, Resolution::kWalk), c.walk) << c.path;
  }
}

// A named pipe without a writer opens at once without waiting; O_PATH opens a directory and
// refuses a link in the walk, where O_NOFOLLOW alone would open the link itself.
TEST_F(Inside, NeitherWaitsNorOpensALinkItself) {
  for (const Resolution resolution : {Resolution::kKernel, Resolution::kWalk}) {
    // Without O_NONBLOCK a read-only open of a pipe blocks until a writer appears, and the test
    // would hang here.
    const int pipe =
        pkgpeek::repo::openInside(directory_, "pipe", O_RDONLY | O_NONBLOCK, resolution);
    ASSERT_GE(pipe, 0);
    struct stat status {};
    EXPECT_EQ(fstat(pipe, &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    close(pipe);

    for (const std::string path : {"", ".", "sub", "sub/"}) {
      const int fd = pkgpeek::repo::openInside(directory_, path, O_PATH | O_DIRECTORY, resolution);
      EXPECT_GE(fd, 0) << path;
      if (fd >= 0) close(fd);
    }
  }
  EXPECT_EQ(pkgpeek::repo::openInside(directory_, "link-in", O_PATH, Resolution::kWalk), -ELOOP);
}

}  // namespace
