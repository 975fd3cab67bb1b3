#include "scan/progress.h"

#include <system_error>
#include <utility>

#include "document/output.h"

namespace pkgpeek::scan {
namespace {

// Back to the start of the line; after the text, clear what an older, longer text left.
constexpr std::string_view kLineStart = "\r";
constexpr std::string_view kClearToEnd = "\x1b[K";

// value is below 100.
std::string twoDigits(std::uint64_t value) {
  return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

// m:ss, or h:mm:ss from an hour on.
std::string clockText(std::chrono::milliseconds elapsed) {
  const auto seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  if (seconds < 3600) return std::to_string(seconds / 60) + ":" + twoDigits(seconds % 60);
  return std::to_string(seconds / 3600) + ":" + twoDigits(seconds / 60 % 60) + ":" +
         twoDigits(seconds % 60);
}

}  // namespace

std::string progressText(const ProgressCounts& counts, std::chrono::milliseconds elapsed) {
  const auto milliseconds = static_cast<std::uint64_t>(elapsed.count());
  const std::uint64_t rate = milliseconds == 0 ? 0 : counts.done * 1000 / milliseconds;
  return "pkgpeek-scan: " + std::to_string(counts.done) + "/" + std::to_string(counts.known) +
         (counts.listingComplete ? "" : "+") + " packages, " + std::to_string(counts.errors) +
         (counts.errors == 1 ? " error, " : " errors, ") + std::to_string(rate) + "/s, " +
         clockText(elapsed);
}

ProgressDisplay::ProgressDisplay(int fd, std::function<ProgressCounts()> sample)
    : fd_(fd), sample_(std::move(sample)), start_(std::chrono::steady_clock::now()) {
  try {
    thread_ = std::thread(&ProgressDisplay::run, this);
  } catch (const std::system_error&) {
    // No display, and the scan goes on.
  }
}

ProgressDisplay::~ProgressDisplay() {
  stop();
}

void ProgressDisplay::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopRequested_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProgressDisplay::run() {
  std::string shown;
  std::unique_lock lock(mutex_);
  while (!stopRequested_.wait_for(lock, kRefreshPeriod, [&] { return stopping_; })) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    std::string text = progressText(sample_(), elapsed);
    if (text == shown) continue;
    shown = std::move(text);
    // A terminal that holds its output (^S) must not hold stop() as well.
    lock.unlock();
    static_cast<void>(writeAll(fd_, std::string(kLineStart) + shown + std::string(kClearToEnd)));
    lock.lock();
  }
  if (!shown.empty()) {
    static_cast<void>(writeAll(fd_, std::string(kLineStart) + std::string(kClearToEnd)));
  }
}

}  // namespace pkgpeek::scan
