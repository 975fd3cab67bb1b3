// A time zone read from TZif data (RFC 8536, versions 1 to 3).
//
// Parsing holds every header and data block to the RFC's requirements (local time types and
// designations present, indicator counts of 0 or the type count, transitions strictly
// ascending, every index in range, leap-second records in order, flags of 0 or 1), the
// version 1 block of a later version included, so that any malformed file is refused and a
// search for a zone goes on to the next file. Every count is checked against the bytes present
// before anything is allocated, so memory stays linear in the input, and a refused allocation
// is a failure value. A parsed zone answers the offset for any 64-bit instant.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pkgpeek/result.h"
#include "zoneinfo/posix_tz_rule.h"

namespace pkgpeek {

class TzifZone {
 public:
  // Accepts the version bytes NUL, '2' and '3'. For versions 2 and 3 the 64-bit data block
  // and the footer rule are used; a footer that is absent or not a valid rule is ignored.
  // Leap-second records are checked but not applied: offsets are those of the transitions.
  static pkgpeek::Result<TzifZone> parse(std::string_view bytes);

  // Seconds east of UTC at the instant. Before the first transition, local time type 0
  // applies; after the last, the footer rule where there is one; otherwise the type set by
  // the last transition at or before the instant. A zone with no transitions follows its
  // footer rule, or type 0 when it has none.
  std::int64_t offsetAt(std::int64_t unixSeconds) const;

 private:
  static pkgpeek::Result<TzifZone> parseAllocating(std::string_view bytes);

  std::vector<std::int64_t> transitionTimes_;  // strictly ascending
  std::vector<std::int32_t> offsetsFrom_;      // offset in force from each transition on
  std::int32_t initialOffset_ = 0;             // local time type 0
  std::optional<PosixTzRule> footer_;
};

}  // namespace pkgpeek
