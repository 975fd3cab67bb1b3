// The progress display: one line on a terminal, redrawn in place and erased at the end.
//
// The line shows the packages done of those known so far (with a "+" while the listing goes
// on), the errors, the rate and the time elapsed. It is redrawn at most every kRefreshPeriod,
// and only when its text has changed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pkgpeek::scan {

inline constexpr std::chrono::milliseconds kRefreshPeriod{100};

struct ProgressCounts {
  std::uint64_t done = 0;
  std::uint64_t known = 0;
  std::uint64_t errors = 0;
  bool listingComplete = false;
};

// The text of the line, without the control sequences that place it.
std::string progressText(const ProgressCounts& counts, std::chrono::milliseconds elapsed);

class ProgressDisplay {
 public:
  // Draws on fd from a thread of its own, taking the counts from sample; without a thread
  // (when none can be started) nothing is drawn.
  ProgressDisplay(int fd, std::function<ProgressCounts()> sample);
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;
  ~ProgressDisplay();

  // Stops the redrawing and erases the line.
  void stop();

 private:
  void run();

  int fd_;
  std::function<ProgressCounts()> sample_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable stopRequested_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pkgpeek::scan
