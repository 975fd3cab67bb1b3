// The batch engine's defaults and the texts it shares with its users, each defined once:
// pkgpeek-scan and the Python module's scan take them from here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkgpeek/rpm/error.h"

namespace pkgpeek::batch {

// The most worker threads a batch may have.
inline constexpr unsigned kMaxJobs = 1024;

// The CPUs this process may run on, from one to kMaxJobs: the default number of workers.
unsigned availableCpus();

// Each worker's memory to read packages ahead into, reused from open to open. The lead and
// header structures of most packages fit (all but 9 % of the test corpus), so that a regular
// file takes one read request; a larger header reads its remainder straight into its own
// buffers, which the budget pays for. Not more: every package with a payload fills the whole
// read-ahead, so 64 KiB copied 48 KiB more per package (0.10 s against 0.07 s of CPU for
// 6,000 packages of one file each) and added about 350 KiB to pkgpeek-scan at -j 8. Fixed per
// worker, like its stack, outside the budget.
inline constexpr std::size_t kReadAheadBytes = std::size_t{16} << 10;

// Transfers in flight at once for the URLs of a batch, and the time one URL may take: the
// defaults and the most that may be asked for.
inline constexpr unsigned kDefaultConnections = 16;
inline constexpr unsigned kDefaultTimeoutSeconds = 60;
inline constexpr unsigned kMaxConnections = 1024;
inline constexpr unsigned kMaxTimeoutSeconds = 86400;

// The failure of an input whose package could not be read for want of memory, in the
// reader's words: "read <path>: cannot allocate memory".
rpm::Error outOfMemoryError(std::string_view path);

}  // namespace pkgpeek::batch
