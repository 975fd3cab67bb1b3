#include "kit/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace testkit {
namespace {

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (const std::string& text : texts) result.push_back(const_cast<char*>(text.c_str()));
  result.push_back(nullptr);
  return result;
}

// The words of PKGPEEK_TEST_WRAPPER (split at blanks), or none when it is unset or empty.
std::vector<std::string> wrapperWords() {
  std::vector<std::string> words;
  const char* wrapper = std::getenv("PKGPEEK_TEST_WRAPPER");
  if (wrapper == nullptr) return words;
  std::istringstream stream(wrapper);
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// A private directory that holds a link to the executable under the name that argv[0] gives,
// so that a wrapper (which names its program by the path it was handed) shows that name.
// Only a bare name can be given this way, through PATH; a name with a slash is handed over as
// the executable's own path.
class NameLink {
 public:
  NameLink(const std::string& executable, const std::string& name) {
    if (executable.empty() || name.empty() || name.find('/') != std::string::npos) return;
    char pattern[] = "/tmp/pkgpeek-wrapper-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    directory_ = pattern;
    std::error_code ignored;
    std::filesystem::create_symlink(std::filesystem::absolute(executable, ignored),
                                    directory_ / name, ignored);
  }
  NameLink(const NameLink&) = delete;
  NameLink& operator=(const NameLink&) = delete;
  ~NameLink() {
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }
  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
};

}  // namespace

ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment) {
  ProcessResult result;
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // With PKGPEEK_TEST_WRAPPER set (e.g. to a valgrind command), the tool (not rpm or rpmbuild)
  // is started through it: wrapper words, then argv[0] (or the executable's path), then the
  // arguments.
  const bool isTool = std::filesystem::path(executable).filename() == "pkgpeek";
  const std::vector<std::string> wrapper = isTool ? wrapperWords() : std::vector<std::string>();
  const NameLink link(wrapper.empty() ? std::string() : executable,
                      argv.empty() ? std::string() : argv[0]);
  std::vector<std::string> wrappedArgv = wrapper;
  std::vector<std::string> wrappedEnvironment = environment;
  if (!wrapper.empty()) {
    wrappedArgv.push_back(link.directory().empty() ? executable : argv[0]);
    if (!argv.empty()) wrappedArgv.insert(wrappedArgv.end(), argv.begin() + 1, argv.end());
    if (!link.directory().empty())
      wrappedEnvironment.insert(wrappedEnvironment.begin(), "PATH=" + link.directory().string());
  }
  std::vector<char*> args = pointers(wrapper.empty() ? argv : wrappedArgv);
  std::vector<char*> env = pointers(wrappedEnvironment);
  pid_t pid = 0;
  // posix_spawnp looks the wrapper up in this process's PATH.
  const int spawned =
      wrapper.empty()
          ? posix_spawn(&pid, executable.c_str(), &actions, nullptr, args.data(), env.data())
          : posix_spawnp(&pid, wrapper[0].c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    return result;
  }

  std::array<pollfd, 2> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.standardOutput, &result.standardError};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace testkit
