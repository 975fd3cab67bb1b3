// The text of the progress line.
#include "scan/progress.h"

#include <gtest/gtest.h>

namespace {

using pkgpeek::scan::ProgressCounts;
using pkgpeek::scan::progressText;
using std::chrono::milliseconds;

TEST(Progress, Text) {
  struct Case {
    // In order: packages done, total, errors, and a flag that, while false, puts "+" after the
    // total.
    ProgressCounts counts;
    milliseconds elapsed;
    const char* text;
  };
  // Rates use milliseconds and round down: 150 in 1.5 s is 100/s, not 150/s, and 7200000 in 3661 s
  // is 1966/s, not 1967/s. Zero elapsed time must give 0/s.
  const Case cases[] = {
      {{0, 0, 0, false}, milliseconds(0), "pkgpeek-scan: 0/0+ packages, 0 errors, 0/s, 0:00"},
      {{150, 2000, 1, false},
       milliseconds(1500),
       "pkgpeek-scan: 150/2000+ packages, 1 error, 100/s, 0:01"},
      {{2000, 2000, 2, true},
       milliseconds(59999),
       "pkgpeek-scan: 2000/2000 packages, 2 errors, 33/s, 0:59"},
      {{7200000, 9000000, 0, true},
       milliseconds(3661000),
       "pkgpeek-scan: 7200000/9000000 packages, 0 errors, 1966/s, 1:01:01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(progressText(c.counts, c.elapsed), c.text);
  }
}

}  // namespace
