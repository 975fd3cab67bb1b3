#include "scan/scan.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/system_error_text.h"
#include "document/output.h"
#include "document/package_document.h"
#include "scan/input_list.h"
#include "scan/interruption.h"
#include "scan/package_line.h"
#include "scan/pipeline.h"
#include "scan/progress.h"
#include "scan/remote_inputs.h"
#include "scan/scan_options.h"

namespace pkgpeek::scan {
namespace {

constexpr std::string_view kMessagePrefix = "pkgpeek-scan: ";

void sayOnStandardError(const std::string& message) {
  static_cast<void>(writeAll(2, std::string(kMessagePrefix) + message + "\n"));
}

// The CPUs this process may run on, from one to kMaxJobs.
unsigned availableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  long count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  if (count <= 0) count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<unsigned>(std::clamp<long>(count, 1, kMaxJobs));
}

// The lists named on the command line, open; each is closed at the end, but standard input.
class Lists {
 public:
  Lists() = default;
  Lists(const Lists&) = delete;
  Lists& operator=(const Lists&) = delete;
  ~Lists() {
    for (const int fd : fds_) {
      if (fd > 0) ::close(fd);
    }
  }

  // Opens every list ("-": standard input). False, with the message said, when one cannot be
  // opened.
  bool open(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      int fd = 0;
      if (name != "-") {
        do {
          fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        } while (fd < 0 && errno == EINTR);
      }
      if (fd < 0) {
        sayOnStandardError("cannot open the list " + name + ": " + reasonText(errno));
        return false;
      }
      fds_.push_back(fd);
    }
    return true;
  }
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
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

// How the listing ended: a list that could not be read, or memory that ran out.
struct ListingEnd {
  int listError = 0;
  std::string listName;
  bool outOfMemory = false;
};

// Lists the command line's paths, then every list in order, into the pipeline; a list that
// cannot be read ends the listing.
ListingEnd listInputs(const ScanOptions& options, const Lists& lists, InputSink& inputs) {
  ListingEnd end;
  try {
    if (!listPaths(options.paths, inputs)) return end;
    for (std::size_t i = 0; i < lists.fds().size(); ++i) {
      end.listError = listFromFile(lists.fds()[i], options.nulSeparated ? '\0' : '\n', inputs);
      if (end.listError != 0) {
        end.listName = options.lists[i];
        return end;
      }
    }
  } catch (const std::bad_alloc&) {
    end.outOfMemory = true;
  }
  return end;
}

// The exit status once every line is out (or the output has failed), saying what went wrong.
ScanExit finalStatus(const PipelineSummary& summary, const ListingEnd& listing) {
  for (const std::string& failure : summary.formFailures) sayOnStandardError(failure);
  if (summary.outputError == EPIPE) return {kExitOutputFailed, true};
  if (summary.outputError != 0) {
    sayOnStandardError("cannot write the output: " + reasonText(summary.outputError));
    return {kExitOutputFailed, false};
  }
  if (listing.outOfMemory) {
    sayOnStandardError("cannot list more inputs: " + reasonText(ENOMEM));
    return {kExitUsage, false};
  }
  if (listing.listError != 0) {
    sayOnStandardError("cannot read the list " + listing.listName + ": " +
                       reasonText(listing.listError));
    return {kExitUsage, false};
  }
  return {summary.errorLines > 0 ? kExitErrorLines : kExitAllRead, false};
}

// Large buffers (a package's header structures, long lines) are mapped for themselves and
// given back to the system when freed. Left to itself, the C library raises this threshold
// after the first such buffer is freed, and each thread then keeps the memory of its largest
// package and line for good: memory would grow with the number of threads.
void giveLargeBuffersBack() {
  constexpr int kMappedFrom = 256 << 10;
  ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
}

// Each connection takes a descriptor: at most a quarter of the open files the process may
// have, as the walk's directory handles, the rest left to the packages being read, the
// output and libcurl's own. More would fail to connect while the server is up.
unsigned connectionsForDescriptors(unsigned wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  return static_cast<unsigned>(std::clamp<rlim_t>(limit.rlim_cur / 4, 1, wanted));
}

// Lists the inputs into the pipeline and waits for every line.
ScanExit scan(const ScanOptions& options, const Lists& lists, const char* const* envp) {
  // Writes fail with an error instead of ending the process: a closed pipe (EPIPE) and a file
  // over its size limit (EFBIG) are then told apart from the other failures by errno.
  setOutputSignals(BrokenPipe::kFails);
  giveLargeBuffersBack();
  endOnInterrupt();
  SharedLocalZone localZone(findTzValue(envp));
  PackageLineFormer localFormer(localZone);
  const RemoteSettings remoteSettings{connectionsForDescriptors(options.connections),
                                      options.timeoutSeconds};
  RemoteLineFormer former(remoteSettings, localFormer, localZone);
  PipelineSettings settings;
  settings.jobs = options.jobs != 0 ? options.jobs : availableCpus();
  PipelineCounts counts;
  auto pipeline = OrderedPipeline::start(settings, former, counts);
  if (!pipeline) {
    sayOnStandardError(pipeline.error().text);
    return {kExitUsage, false};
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

  // Outlives the pipeline's finish: lines of URLs wait for its transfers.
  RemoteInputs inputs(remoteSettings, **pipeline);
  const ListingEnd listing = listInputs(options, lists, inputs);
  listingComplete = true;
  const PipelineSummary summary = (*pipeline)->finish();
  if (progress) progress->stop();
  return finalStatus(summary, listing);
}

}  // namespace

namespace {

ScanExit parseAndScan(int argc, char** argv, const char* const* envp) {
  const ScanOptionsParse parse = parseScanOptions(argc, argv);
  if (parse.kind == ScanOptionsParse::Kind::kError) {
    static_cast<void>(
        writeAll(2, std::string(kMessagePrefix) + parse.message + "\n" + usageSummary()));
    return {kExitUsage, false};
  }
  const ScanOptions& options = parse.options;
  if (options.help || options.version) {
    if (writeAll(1, options.help ? helpText() : versionText())) return {kExitAllRead, false};
    return {kExitOutputFailed, errno == EPIPE};
  }
  Lists lists;
  if (!lists.open(options.lists)) return {kExitUsage, false};
  return scan(options, lists, envp);
}

}  // namespace

ScanExit runScan(int argc, char** argv, const char* const* envp) {
  try {
    return parseAndScan(argc, argv, envp);
  } catch (const std::bad_alloc&) {
    // Memory for the command line, a list's name or a message: every line listed has been
    // written by now (the pipeline finishes as it is destroyed).
    static_cast<void>(writeAll(2, "pkgpeek-scan: out of memory\n"));
    return {kExitUsage, false};
  }
}

}  // namespace pkgpeek::scan
