/*
 * Pushes bytes to a descriptor until none are left, and sets whether a write that breaks a pipe or
 * passes the file-size limit returns an error or ends the process.
 */
#include "document/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace pkgpeek {

Result<void, SystemError> writeAll(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written > 0) {
      data += written;
      left -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waits without a time limit for room; a wait cut short by a signal just leads to another
      // write.
      pollfd waiting{fd, POLLOUT, 0};
      if (::poll(&waiting, 1, -1) < 0 && errno != EINTR) return SystemError::of(errno);
      continue;
    }
    // A real error, or a write that moved nothing and never will.
    return SystemError::of(written < 0 ? errno : EIO);
  }
  return {};
}

void setOutputSignals(BrokenPipe brokenPipe) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = brokenPipe == BrokenPipe::kEndsProcess ? SIG_DFL : SIG_IGN;
  ::sigaction(SIGPIPE, &action, nullptr);
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &action, nullptr);
  // A blocked SIGPIPE would stay pending and the write would return EPIPE, so the default action
  // alone does not end the process.
  sigset_t brokenPipeSignal;
  sigemptyset(&brokenPipeSignal);
  sigaddset(&brokenPipeSignal, SIGPIPE);
  ::sigprocmask(SIG_UNBLOCK, &brokenPipeSignal, nullptr);
}

}  // namespace pkgpeek
