// The process entry of pkgpeek-scan: runs the scan and ends with its status. A closed output
// pipe ends the process through the broken-pipe signal's default action, as it ends any
// filter, so that the shell sees what it expects and nothing is printed.
#include <signal.h>

#include "scan/scan.h"

int main(int argc, char** argv, char** envp) {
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
