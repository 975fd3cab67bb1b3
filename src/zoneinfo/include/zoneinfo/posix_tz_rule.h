// A POSIX TZ rule string, as a TZif footer holds it (for example "CET-1CEST,M3.5.0,M10.5.0/3").
//
// Parsing accepts the POSIX grammar with the TZif extension that lets a transition time run
// from -167 to 167 hours, and nothing else; a text that does not fit is a failure value.
// A parsed rule gives the offset east of UTC for every 64-bit instant, with no overflow and
// in constant time, including rules whose daylight-saving period spans the turn of the year.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkgpeek/result.h"

namespace pkgpeek {

// The day, and time of day, on which a daylight-saving period starts or ends.
struct PosixTzTransitionDate {
  enum class Kind {
    kJulianNoLeap,  // Jn: day n (1..365) of the year, February 29 never counted
    kZeroBased,     // n: day n (0..365) of the year counting from 0, February 29 counted
    kMonthWeekDay,  // Mm.w.d: weekday d (0 = Sunday) of week w (5 = last) of month m
  };
  Kind kind = Kind::kMonthWeekDay;
  int day = 0;      // n for the two day-of-year kinds
  int month = 0;    // m, 1..12
  int week = 0;     // w, 1..5
  int weekday = 0;  // d, 0..6
  // Seconds after local midnight, in the local time in force just before the transition.
  std::int64_t time = std::int64_t{2} * 3600;
};

struct PosixTzRule {
  std::int64_t standardOffset = 0;  // seconds east of UTC
  bool hasDaylightSaving = false;
  std::int64_t daylightOffset = 0;  // seconds east of UTC; meaningful only with daylight saving
  PosixTzTransitionDate start;      // daylight saving begins
  PosixTzTransitionDate end;        // daylight saving ends

  // Seconds east of UTC in force at the instant (seconds since 1970-01-01T00:00:00Z).
  std::int64_t offsetAt(std::int64_t unixSeconds) const;
};

// Parses the whole text as one rule; trailing bytes are a failure.
pkgpeek::Result<PosixTzRule> parsePosixTzRule(std::string_view text);

}  // namespace pkgpeek
