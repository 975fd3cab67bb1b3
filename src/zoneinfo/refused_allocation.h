// Loading a zone never ends the process: where memory is refused, the zone fails like any
// zone that cannot be loaded, and the local zone is then UTC.
#pragma once

#include <new>
#include <utility>

#include "pkgpeek/result.h"

namespace pkgpeek {

// Runs work (returning Result<T>) and turns a refused allocation inside it into a failure.
// The failure text is short enough for the string's own buffer, so making it allocates
// nothing.
template <class T, class Work>
Result<T> failOnRefusedAllocation(Work&& work) noexcept {
  try {
    return std::forward<Work>(work)();
  } catch (const std::bad_alloc&) {
    return Failure{"out of memory"};
  }
}

}  // namespace pkgpeek
