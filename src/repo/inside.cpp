/*
 * Opens a path relative to a directory descriptor without letting it lead outside that directory.
 * openInside checks the path and completes the flags, then lets openat2 confine the lookup in the
 * kernel, or walks the components itself when the caller chose that or the kernel lacks the call.
 * Both ways give a new descriptor, or a negated errno value.
 */
#include "repo/inside.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

namespace pkgpeek::repo {
namespace {

int openBeneath(int directoryFd, const std::string& path, int flags) {
  struct open_how how = {};
  // Goes through unsigned int because the field has 64 bits: a negative int would sign-extend into
  // high bits, which openat2 rejects.
  how.flags = static_cast<unsigned int>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const int fd =
        static_cast<int>(::syscall(SYS_openat2, directoryFd, path.c_str(), &how, sizeof how));
    if (fd >= 0) return fd;
    // openat2 asks to be tried again when a rename raced its walk.
    if (errno != EINTR && errno != EAGAIN) return -errno;
  }
}

int openRetrying(int directoryFd, const char* name, int flags) {
  for (;;) {
    const int fd = ::openat(directoryFd, name, flags);
    if (fd >= 0 || errno != EINTR) return fd < 0 ? -errno : fd;
  }
}

// The path's components but "" and "." (of "a//./b"), one at a time.
class Components {
 public:
  explicit Components(std::string_view path) : rest_(path) {}
  bool next(std::string& name) {
    while (!rest_.empty()) {
      const std::size_t end = std::min(rest_.find('/'), rest_.size());
      const std::string_view component = rest_.substr(0, end);
      rest_.remove_prefix(std::min(end + 1, rest_.size()));
      if (!component.empty() && component != ".") {
        name.assign(component);
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view rest_;
};

// Stricter than openat2: ".." and symbolic links are refused even where they would stay inside.
int walk(int directoryFd, std::string_view path, int flags) {
  Components components(path);
  std::string name;
  if (!components.next(name)) return openRetrying(directoryFd, ".", flags);
  int current = directoryFd;
  for (;;) {
    std::string following;
    // Reads one component ahead, since only the last is opened with the caller's flags. In
    // "a//b/." that is "b", as the trailing "." is skipped.
    const bool last = !components.next(following);
    int next;
    if (name == "..") {
      next = -EXDEV;
    } else if (last) {
      next = openRetrying(current, name.c_str(), flags | O_NOFOLLOW);
      // With O_PATH, O_NOFOLLOW opens a symbolic link itself instead of refusing it.
      struct stat status;
      if (next >= 0 && (flags & O_PATH) != 0 &&
          (::fstat(next, &status) != 0 || S_ISLNK(status.st_mode))) {
        ::close(next);
        next = -ELOOP;
      }
    } else {
      next = openRetrying(current, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // The caller keeps directoryFd; only descriptors opened by the walk are closed, once the next
    // one no longer needs them.
    if (current != directoryFd) ::close(current);
    if (next < 0 || last) return next;
    current = next;
    name = std::move(following);
  }
}

}  // namespace

int openInside(int directoryFd, std::string_view path, int flags, Resolution resolution) {
  if (path.starts_with('/') || path.find('\0') != std::string_view::npos) return -EINVAL;
  // openat2 refuses flags that O_PATH ignores.
  flags |= (flags & O_PATH) != 0 ? O_CLOEXEC : O_CLOEXEC | O_NOCTTY;
  if (resolution == Resolution::kKernel) {
    const int fd = openBeneath(directoryFd, std::string(path.empty() ? "." : path), flags);
    // Only a missing system call leads to the walk; any other error is the answer.
    if (fd != -ENOSYS) return fd;
  }
  return walk(directoryFd, path, flags);
}

}  // namespace pkgpeek::repo
