// Opening the files that a local repository's index names, inside the repository's directory
// and nowhere else: the index is the repository's word, and neither its locations nor a
// symbolic link on their way may lead a read to another file of the system.
#pragma once

#include <string_view>

namespace pkgpeek::repo {

// How a path is resolved under the directory.
enum class Resolution {
  // openat2 with RESOLVE_BENEATH: symbolic links that stay inside the directory are followed;
  // an absolute one, or ".." above the directory, is refused (EXDEV). RESOLVE_BENEATH rather
  // than RESOLVE_IN_ROOT: a link written for the whole system ("/srv/repo/x.rpm") would name
  // another file under the repository in its root, where this refuses it. A kernel without
  // openat2 (before 5.6, or a filter that refuses it with ENOSYS) falls to kWalk.
  kKernel,
  // Component by component with O_NOFOLLOW, each directory opened in the one before: a
  // symbolic link anywhere on the way is refused (ELOOP), and so is "..".
  kWalk,
};

// Opens path, relative to the directory open at directoryFd, with flags (O_CLOEXEC added, and
// O_NOCTTY unless O_PATH, with which openat2 takes no other flag); the empty path opens the
// directory itself. A descriptor, or -errno: EXDEV for a path that leads out of the directory,
// EINVAL for an absolute one or one with a NUL byte.
int openInside(int directoryFd, std::string_view path, int flags,
               Resolution resolution = Resolution::kKernel);

}  // namespace pkgpeek::repo
