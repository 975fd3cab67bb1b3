/*
 * Starts the scan program in a child process, plays the other side of its three standard streams
 * and takes the captured text apart for comparison. runScan forks, then one poll loop feeds the
 * input and drains both outputs until both have closed, and only after that is the child reaped
 * for its exit status. splitLines and takePathOut work on the text so gained, while pkgpeekLine
 * gets the output of the other binary to hold it against.
 */
#include "scan_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "kit/json_parse.h"
#include "kit/process_runner.h"

namespace scantest {
namespace {

// Only a hang takes this long.
constexpr auto kHangTimeout = std::chrono::seconds(120);

// The result borrows the characters of texts, so texts must outlive it and stay unchanged until
// execve. The closing null pointer is what tells execve where the list ends.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (const std::string& text : texts) result.push_back(const_cast<char*>(text.c_str()));
  result.push_back(nullptr);
  return result;
}

struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

// The -1 left behind makes a second call do nothing and makes poll skip an entry of fds that was
// closed this way.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// A failure before the child exists returns the result as constructed, with exitStatus -1 and
// empty texts. The change to SIGPIPE stays in force in the test process after the call.
ScanResult runScan(const ScanCall& call) {
  // A scan that ends before it has read all of its input must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  ScanResult result;
  Pipe input, output, error;
  if (!input.open() || !output.open()) return result;
  int terminal = -1;  // the pty's slave side, the scan's standard error
  int errorRead = -1;
  if (call.error == ErrorKind::kTerminal) {
    if (::openpty(&errorRead, &terminal, nullptr, nullptr, nullptr) != 0) return result;
    ::fcntl(errorRead, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
  } else {
    if (!error.open()) return result;
    errorRead = error.read;
    // From here on terminal is the child's end of standard error in both cases, so the dup2 and
    // close below need no branch.
    terminal = error.write;
  }
  int outputFd = output.write;
  if (call.output == OutputKind::kDevFull) outputFd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  // With the read end already -1, fds[1] is never polled and the loop below runs on standard error
  // alone.
  if (call.output == OutputKind::kClosedPipe) closeFd(output.read);

  std::vector<std::string> argv = {"pkgpeek-scan"};
  argv.insert(argv.end(), call.arguments.begin(), call.arguments.end());
  std::vector<char*> args = pointers(argv);
  std::vector<char*> env = pointers(call.environment);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // as a shell starts it
    ::dup2(input.read, 0);
    ::dup2(outputFd, 1);
    ::dup2(terminal, 2);
    if (call.userId) {
      const auto id = static_cast<uid_t>(*call.userId);
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(126);
    }
    ::execve(call.executable.c_str(), args.data(), env.data());
    ::_exit(127);
  }
  closeFd(input.read);
  if (outputFd != output.write) ::close(outputFd);
  // The parent must drop its copies of the child's ends, or the reads below would never see the
  // end of the output.
  closeFd(output.write);
  ::close(terminal);
  if (pid < 0) return result;

  // Feeds standard input while reading both outputs, so that no pipe fills up and stalls.
  std::size_t inputWritten = 0;
  if (call.standardInput.empty()) closeFd(input.write);
  std::array<pollfd, 3> fds{
      {{input.write, POLLOUT, 0}, {output.read, POLLIN, 0}, {errorRead, POLLIN, 0}}};
  input.write = output.read = errorRead = -1;  // fds owns them now
  const auto deadline = std::chrono::steady_clock::now() + kHangTimeout;
  char buffer[65536];
  while (fds[1].fd >= 0 || fds[2].fd >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      // The code after the loop still reaps the killed child, so a hang shows up as 128 + 9 = 137.
      break;
    }
    // The one-second timeout brings a silent scan back to the deadline check above.
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      const ssize_t put = ::write(fds[0].fd, call.standardInput.data() + inputWritten,
                                  call.standardInput.size() - inputWritten);
      if (put > 0) inputWritten += static_cast<std::size_t>(put);
      // A scan that has stopped reading makes write fail with EPIPE, which ends the feeding but
      // not the reading of its outputs.
      if (put < 0 || inputWritten == call.standardInput.size()) closeFd(fds[0].fd);
    }
    for (std::size_t i = 1; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {  // the end, or EIO once the terminal's last user has gone
        closeFd(fds[i].fd);
        continue;
      }
      std::string& sink = i == 1 ? result.standardOutput : result.standardError;
      sink.append(buffer, static_cast<std::size_t>(got));
      if (i == 2 && call.onStandardError) call.onStandardError(result.standardError);
      if (i == 1 && call.output == OutputKind::kFirstLineThenClosed &&
          result.standardOutput.find('\n') != std::string::npos) {
        // One read can bring more than a line: "a\nb" has its line feed at 1 and is cut to the two
        // bytes "a\n".
        result.standardOutput.resize(result.standardOutput.find('\n') + 1);
        closeFd(fds[i].fd);
      }
    }
  }
  for (pollfd& fd : fds) closeFd(fd.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Inside a JSON string a quote is always escaped, so the first `,"path":"` starts the member.
SplitLine takePathOut(const std::string& line) {
  const std::string memberStart = R"(,"path":")";
  const std::size_t start = line.find(memberStart);
  if (start == std::string::npos) return {line, "<no path member>"};
  std::size_t end = start + memberStart.size();
  while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
  // The 8 is the length of `,"path":` without the opening quote, so the piece parsed is a complete
  // JSON string. In `{"error":null,"path":"a","result":null}` start is 13 and end 23, which gives
  // the three characters from 21, `"a"`.
  const auto decoded = testkit::parseJson(line.substr(start + 8, end + 1 - (start + 8)));
  return {line.substr(0, start) + line.substr(end + 1),
          decoded ? decoded->text : "<not a JSON string>"};
}

std::string pkgpeekLine(const std::string& path, const std::vector<std::string>& environment) {
  return testkit::runProcess(PKGPEEK_BINARY, {"pkgpeek", path}, environment).standardOutput;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // After the loop start is just past the last line feed. Empty text passes with no lines; "a\nb"
  // fails with 2 against 3, and the unfinished "b" is not among the lines returned.
  EXPECT_EQ(start, text.size()) << "the output does not end with a whole line";
  return lines;
}

}  // namespace scantest
