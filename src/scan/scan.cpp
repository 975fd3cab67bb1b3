#include "scan/scan.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "scan/input_list.h"
#include "scan/package_line.h"
#include "scan/pipeline.h"
#include "scan/progress.h"
#include "scan/scan_options.h"
#include "tool/output.h"
#include "tool/package_document.h"

namespace pkgpeek::scan {
namespace {

constexpr std::string_view kMessagePrefix = "pkgpeek-scan: ";

// The system's description of an error number, starting in lower case as the tool's texts do.
std::string describeError(int errorNumber) {
  char buffer[256];
  std::string text = ::strerror_r(errorNumber, buffer, sizeof buffer);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

void sayOnStandardError(const std::string& message) {
  writeAll(2, std::string(kMessagePrefix) + message + "\n");
}

// The CPUs this process may run on, from one to kMaxJobs.
unsigned availableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  long count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  if (count <= 0) count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<unsigned>(std::clamp<long>(count, 1, kMaxJobs));
}

// Writes fail with an error instead of ending the process: a closed pipe (EPIPE) and a file
// over its size limit (EFBIG) are then told apart from the other failures by errno.
void ignoreOutputSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

// Closes the list's descriptor, unless it is standard input.
class ListFile {
 public:
  ListFile() = default;
  void take(int fd) { fd_ = fd; }
  ListFile(const ListFile&) = delete;
  ListFile& operator=(const ListFile&) = delete;
  ~ListFile() {
    if (fd_ > 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

bool progressWanted(ProgressChoice choice) {
  switch (choice) {
    case ProgressChoice::kAlways:
      return true;
    case ProgressChoice::kNever:
      return false;
    case ProgressChoice::kIfTerminal:
      break;
  }
  return ::isatty(2) == 1;
}

// Opens the list named on the command line ("-": standard input, left open at the end).
// False, with the message said, when it cannot be opened.
bool openList(const std::string& name, ListFile& list) {
  int fd = 0;
  if (name != "-") {
    do {
      fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) {
    sayOnStandardError("cannot open the list " + name + ": " + describeError(errno));
    return false;
  }
  list.take(fd);
  return true;
}

// The exit status once every line is out (or the output has failed), saying what went wrong.
ScanExit finalStatus(const PipelineSummary& summary, int listError, const ScanOptions& options) {
  for (const std::string& failure : summary.formFailures) sayOnStandardError(failure);
  if (summary.outputError == EPIPE) return {kExitOutputFailed, true};
  if (summary.outputError != 0) {
    sayOnStandardError("cannot write the output: " + describeError(summary.outputError));
    return {kExitOutputFailed, false};
  }
  if (listError != 0) {
    sayOnStandardError("cannot read the list " + options.filesFrom.value_or("") + ": " +
                       describeError(listError));
    return {kExitUsage, false};
  }
  return {summary.errorLines > 0 ? kExitErrorLines : kExitAllRead, false};
}

// Lists the inputs into the pipeline and waits for every line.
ScanExit scan(const ScanOptions& options, const ListFile& list, const char* const* envp) {
  ignoreOutputSignals();
  SharedLocalZone localZone(findTzValue(envp));
  PackageLineFormer former(localZone);
  PipelineSettings settings;
  settings.jobs = options.jobs != 0 ? options.jobs : availableCpus();
  PipelineCounts counts;
  auto pipeline = OrderedPipeline::start(settings, former, counts);
  if (!pipeline) {
    sayOnStandardError(pipeline.error());
    return {kExitOutputFailed, false};
  }

  std::atomic<bool> listingComplete{false};
  std::optional<ProgressDisplay> progress;
  if (progressWanted(options.progress)) {
    progress.emplace(2, [&] {
      return ProgressCounts{counts.written.load(std::memory_order_relaxed),
                            counts.submitted.load(std::memory_order_relaxed),
                            counts.errorLines.load(std::memory_order_relaxed),
                            listingComplete.load(std::memory_order_relaxed)};
    });
  }

  OrderedPipeline& inputs = **pipeline;
  int listError = 0;
  if (listPaths(options.paths, inputs) && list.fd() >= 0) {
    listError = listFromFile(list.fd(), options.nulSeparated ? '\0' : '\n', inputs);
  }
  listingComplete = true;
  const PipelineSummary summary = inputs.finish();
  if (progress) progress->stop();
  return finalStatus(summary, listError, options);
}

}  // namespace

ScanExit runScan(int argc, char** argv, const char* const* envp) {
  const ScanOptionsParse parse = parseScanOptions(argc, argv);
  if (parse.kind == ScanOptionsParse::Kind::kError) {
    writeAll(2, std::string(kMessagePrefix) + parse.message + "\n" + usageSummary());
    return {kExitUsage, false};
  }
  const ScanOptions& options = parse.options;
  if (options.help || options.version) {
    if (writeAll(1, options.help ? helpText() : versionText())) return {kExitAllRead, false};
    return {kExitOutputFailed, errno == EPIPE};
  }
  ListFile list;
  if (options.filesFrom && !openList(*options.filesFrom, list)) return {kExitUsage, false};
  return scan(options, list, envp);
}

}  // namespace pkgpeek::scan
