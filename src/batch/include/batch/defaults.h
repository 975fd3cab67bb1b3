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
