// Opening a file of a root directory (an unpacked image) as if the root were "/": symbolic
// links, absolute or relative, and ".." resolve inside it and never lead out of it.
#pragma once

#include <string>

namespace pkgpeek {
inline namespace v0 {
namespace rpmdb::detail {

enum class Resolver {
  kKernel,  // openat2 with RESOLVE_IN_ROOT (Linux 5.6 on)
  kWalk     // a walk of the path's components, each opened without following links
};

// The kernel's resolver when it has one (asked once, with a system call), else the walk.
Resolver rootResolver();

// Opens path below the directory open at rootFd, read-only, non-blocking (a named pipe does
// not wait for a writer) and close-on-exec, resolving it inside the root as resolver does.
// The walk follows at most 40 links, as the kernel does. A descriptor, or -errno.
int openInRoot(int rootFd, const std::string& path, Resolver resolver);

}  // namespace rpmdb::detail
}  // namespace v0
}  // namespace pkgpeek
