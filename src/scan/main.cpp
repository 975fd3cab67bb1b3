// The process entry of pkgpeek-scan: settles the process-wide policy, runs the scan and ends
// with its status. A closed output pipe ends the process through the broken-pipe signal's
// default action, as it ends any filter, so that the shell sees what it expects and nothing
// is printed.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include "document/output.h"
#include "scan/interruption.h"
#include "scan/scan.h"

namespace {

// What the whole process of pkgpeek-scan runs under; the libraries it uses change none of it.
void settleProcessPolicy() {
  // Writes fail with an error instead of ending the process: a closed pipe (EPIPE) and a file
  // over its size limit (EFBIG) are then told apart from the other failures by errno.
  pkgpeek::setOutputSignals(pkgpeek::BrokenPipe::kFails);
  // Large buffers (a package's header structures, long lines) are mapped for themselves and
  // given back to the system when freed. Left to itself, the C library raises this threshold
  // after the first such buffer is freed, and each thread then keeps the memory of its
  // largest package and line for good: memory would grow with the number of threads.
  constexpr int kMappedFrom = 256 << 10;
  ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  // The threads share two arenas for their small blocks (each keeps a cache of its own):
  // every further arena reserves 64 MiB of address space, which under a limit such as
  // `ulimit -v` would leave a large header (a URL's above all, fetched on a thread of its own)
  // no room, while the same file read locally fits.
  constexpr int kArenas = 2;
  ::mallopt(M_ARENA_MAX, kArenas);
  // SIGINT and SIGTERM end the scan between whole lines.
  pkgpeek::scan::endOnInterrupt();
  // The walk keeps a quarter of the open files allowed for directory handles, and URLs
  // take connections: the soft limit goes up to the hard one.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  settleProcessPolicy();
  const pkgpeek::scan::ScanExit outcome = pkgpeek::scan::runScan(argc, argv, envp);
  if (outcome.pipeClosed) {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::sigprocmask(SIG_UNBLOCK, &pipeSignal, nullptr);
    ::raise(SIGPIPE);
  }
  return outcome.status;
}
