#include "rpmdb/root_path.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace pkgpeek {
inline namespace v0 {
namespace rpmdb::detail {

namespace {

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr int kMaxLinks = 40;
// The kernel asks for another try when a rename or mount raced with the resolution.
constexpr int kTries = 16;

long openat2InRoot(int rootFd, const char* path, int flags) {
  struct open_how how = {};
  how.flags = static_cast<unsigned>(flags);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, rootFd, path, &how, sizeof how);
}

int openAt(int directoryFd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(directoryFd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

// The directories open below the root, the innermost last; all closed at the end.
class DirectoryStack {
 public:
  explicit DirectoryStack(int rootFd) : rootFd_(rootFd) {}
  DirectoryStack(const DirectoryStack&) = delete;
  DirectoryStack& operator=(const DirectoryStack&) = delete;
  ~DirectoryStack() { clear(); }

  int current() const { return fds_.empty() ? rootFd_ : fds_.back(); }
  void push(int fd) {
    try {
      fds_.push_back(fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  void pop() {
    if (fds_.empty()) return;  // ".." of the root is the root
    ::close(fds_.back());
    fds_.pop_back();
  }
  void clear() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  int rootFd_;
  std::vector<int> fds_;
};

// Puts the components of path on pending so that the first comes last.
void pushComponents(std::string_view path, std::vector<std::string>& pending) {
  const std::size_t end = pending.size();
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) pending.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(end), pending.end());
}

// When name is a link in the current directory: puts its target's components on pending
// (walked from the root again when the target is absolute) and gives 1. 0 when it is no
// link; -errno when it cannot be read or one link too many was met.
int followLink(DirectoryStack& directories, const std::string& name,
               std::vector<std::string>& pending, int& links) {
  char target[PATH_MAX];
  const ssize_t length = ::readlinkat(directories.current(), name.c_str(), target, sizeof target);
  if (length < 0) return errno == EINVAL ? 0 : -errno;  // EINVAL: not a link
  if (++links > kMaxLinks) return -ELOOP;
  if (length == 0) return -ENOENT;
  if (static_cast<std::size_t>(length) == sizeof target) return -ENAMETOOLONG;
  if (target[0] == '/') directories.clear();
  pushComponents(std::string_view(target, static_cast<std::size_t>(length)), pending);
  return 1;
}

// What openat2 with RESOLVE_IN_ROOT does, for kernels without it: the path's components one
// by one from the root, each opened without following a link (O_NOFOLLOW), so that a link
// swapped in meanwhile fails the open instead of being followed; a link's target is read
// and walked in its place, from the root again when it is absolute, and ".." never goes
// above the root.
int walkInRoot(int rootFd, const std::string& path) {
  try {
    DirectoryStack directories(rootFd);
    std::vector<std::string> pending;
    pushComponents(path, pending);
    int links = 0;
    while (!pending.empty()) {
      const std::string name = std::move(pending.back());
      pending.pop_back();
      if (name == ".") continue;
      if (name == "..") {
        directories.pop();
        continue;
      }
      const int link = followLink(directories, name, pending, links);
      if (link < 0) return link;
      if (link > 0) continue;
      if (pending.empty())
        return openAt(directories.current(), name.c_str(), kOpenFlags | O_NOFOLLOW);
      const int fd = openAt(directories.current(), name.c_str(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return fd;
      directories.push(fd);
    }
    // The path ends in a directory (".", ".." or a link to one).
    return openAt(directories.current(), ".", kOpenFlags);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

}  // namespace

Resolver rootResolver() {
  static const Resolver resolver = [] {
    const long fd = openat2InRoot(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Resolver::kWalk;
    ::close(static_cast<int>(fd));
    return Resolver::kKernel;
  }();
  return resolver;
}

int openInRoot(int rootFd, const std::string& path, Resolver resolver) {
  if (resolver == Resolver::kWalk) return walkInRoot(rootFd, path);
  long fd = -1;
  for (int tries = 0; tries < kTries; ++tries) {
    fd = openat2InRoot(rootFd, path.c_str(), kOpenFlags);
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  return fd < 0 ? -errno : static_cast<int>(fd);
}

}  // namespace rpmdb::detail
}  // namespace v0
}  // namespace pkgpeek
