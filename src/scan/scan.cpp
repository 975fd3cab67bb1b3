#include "scan/scan.h"

#include <fcntl.h>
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
#include "batch/defaults.h"
#include "document/output.h"
#include "scan/line_writer.h"
#include "scan/package_line.h"
#include "scan/progress.h"
#include "scan/scan_options.h"

namespace pkgpeek::scan {
namespace {

constexpr std::string_view kMessagePrefix = "pkgpeek-scan: ";

void sayOnStandardError(const std::string& message) {
  static_cast<void>(writeAll(2, std::string(kMessagePrefix) + message + "\n"));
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

// The exit status once every line is out (or the output has failed), saying what went wrong.
ScanExit finalStatus(const LineSummary& summary, const ScanOptions& options) {
  const batch::ListingEnd& listing = summary.listing;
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
    sayOnStandardError("cannot read the list " + options.lists[listing.failedList] + ": " +
                       reasonText(listing.listError));
    return {kExitUsage, false};
  }
  return {summary.errorLines > 0 ? kExitErrorLines : kExitAllRead, false};
}

// Each connection takes a descriptor: at most a quarter of the open files the process may
// have, as the walk's directory handles, the rest left to the packages being read, the
// output and libcurl's own. More would fail to connect while the server is up.
unsigned connectionsForDescriptors(unsigned wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  return static_cast<unsigned>(std::clamp<rlim_t>(limit.rlim_cur / 4, 1, wanted));
}

// Lists the inputs, forms their lines and writes them in order.
ScanExit scan(const ScanOptions& options, const Lists& lists, const char* const* envp) {
  auto localZone = std::make_shared<SharedLocalZone>(findTzValue(envp));
  LineWriterSettings settings;
  settings.engine.jobs = options.jobs != 0 ? options.jobs : batch::availableCpus();
  settings.engine.remote = {connectionsForDescriptors(options.connections), options.timeoutSeconds};
  batch::Sources sources{options.paths,        lists.fds(), options.nulSeparated ? '\0' : '\n',
                         options.repositories, {},          options.databases};

  LineCounts counts;
  std::optional<ProgressDisplay> progress;
  if (progressWanted(options.progress)) {
    progress.emplace(2, [&] {
      return ProgressCounts{counts.written.load(std::memory_order_relaxed),
                            counts.listing->listed.load(std::memory_order_relaxed),
                            counts.errorLines.load(std::memory_order_relaxed),
                            counts.listing->complete.load(std::memory_order_relaxed)};
    });
  }
  const LineSummary summary =
      writeLines(settings, std::move(sources),
                 std::make_shared<PackageLineFormer>(
                     localZone, ResultOptions{.epoch = options.epoch}, options.check),
                 counts);
  if (progress) progress->stop();
  if (summary.startFailed) {
    sayOnStandardError("cannot allocate memory for the window");
    return {kExitUsage, false};
  }
  return finalStatus(summary, options);
}

}  // namespace

namespace {

ScanExit parseAndScan(int argc, char** argv, const char* const* envp) {
  const Result<ScanOptions> parse = parseScanOptions(argc, argv);
  if (!parse) {
    static_cast<void>(
        writeAll(2, std::string(kMessagePrefix) + parse.error().text + "\n" + usageSummary()));
    return {kExitUsage, false};
  }
  const ScanOptions& options = *parse;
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
