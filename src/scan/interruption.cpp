/*
 * Ends the process on SIGINT or SIGTERM: at once when no OutputWrite is alive, otherwise when the
 * last one is destroyed or a new one is made, unless a second signal comes first.
 */
#include "scan/interruption.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace pkgpeek::scan {
namespace {

std::atomic<int> caughtSignal{0};
std::atomic<int> writesInFlight{0};

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");

// _exit may be called from a signal handler and runs no destructors; SIGINT (2) gives status 130.
[[noreturn]] void endFor(int signalNumber) {
  ::_exit(128 + signalNumber);
}

void onSignal(int signalNumber) {
  // A write in flight ends the process once it is done; a second signal does not wait.
  if (caughtSignal.exchange(signalNumber) != 0 || writesInFlight.load() == 0) {
    endFor(signalNumber);
  }
}

}  // namespace

void endOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &ending, nullptr);
}

OutputWrite::OutputWrite() {
  // Counted first, so that either the handler sees this write or the check below sees the signal.
  writesInFlight.fetch_add(1);
  if (const int signalNumber = caughtSignal.load(); signalNumber != 0) endFor(signalNumber);
}

OutputWrite::~OutputWrite() {
  if (writesInFlight.fetch_sub(1) == 1) {
    if (const int signalNumber = caughtSignal.load(); signalNumber != 0) endFor(signalNumber);
  }
}

}  // namespace pkgpeek::scan
