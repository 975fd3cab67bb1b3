#include "zoneinfo/posix_tz_rule.h"

#include <string>
#include <utility>

#include "refused_allocation.h"
#include "zoneinfo/civil_calendar.h"

namespace pkgpeek {
namespace {

using pkgpeek::Failure;
using pkgpeek::Result;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kSecondsPerHour = 3600;

// Reads the text left to right; every parse step consumes what it recognises or fails.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool atEnd() const { return position_ == text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[position_]; }
  bool take(char wanted) {
    if (peek() != wanted || atEnd()) return false;
    ++position_;
    return true;
  }
  std::string_view rest() const { return text_.substr(position_); }
  void advance(std::size_t count) { position_ += count; }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

bool isAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// number = 1*maxDigits DIGIT, with a value of at most maxValue
bool parseNumber(Cursor& cursor, int maxDigits, int maxValue, int& value) {
  int digits = 0;
  value = 0;
  while (digits < maxDigits && isAsciiDigit(cursor.peek())) {
    value = value * 10 + (cursor.peek() - '0');
    cursor.advance(1);
    ++digits;
  }
  return digits > 0 && value <= maxValue;
}

// name = 3*ALPHA / "<" 3*( ALPHA / DIGIT / "+" / "-" ) ">"
bool parseName(Cursor& cursor) {
  std::size_t length = 0;
  if (cursor.take('<')) {
    const std::string_view rest = cursor.rest();
    while (length < rest.size() && (isAsciiLetter(rest[length]) || isAsciiDigit(rest[length]) ||
                                    rest[length] == '+' || rest[length] == '-')) {
      ++length;
    }
    cursor.advance(length);
    return length >= 3 && cursor.take('>');
  }
  const std::string_view rest = cursor.rest();
  while (length < rest.size() && isAsciiLetter(rest[length])) ++length;
  cursor.advance(length);
  return length >= 3;
}

// clock = [ "+" / "-" ] hours [ ":" 1*2DIGIT [ ":" 1*2DIGIT ] ]   ; minutes, seconds 0..59
// hours has at most hourDigits digits and a value of at most maxHours.
bool parseSignedClock(Cursor& cursor, int hourDigits, int maxHours, std::int64_t& seconds) {
  bool negative = false;
  if (cursor.take('-')) {
    negative = true;
  } else {
    cursor.take('+');
  }
  int hours = 0;
  int minutes = 0;
  int secs = 0;
  if (!parseNumber(cursor, hourDigits, maxHours, hours)) return false;
  if (cursor.take(':')) {
    if (!parseNumber(cursor, 2, 59, minutes)) return false;
    if (cursor.take(':') && !parseNumber(cursor, 2, 59, secs)) return false;
  }
  seconds = std::int64_t{hours} * kSecondsPerHour + std::int64_t{minutes} * 60 + secs;
  if (negative) seconds = -seconds;
  return true;
}

// offset = clock with hours 0..24; POSIX counts it west of UTC, so the sign is inverted.
bool parseOffset(Cursor& cursor, std::int64_t& secondsEast) {
  std::int64_t secondsWest = 0;
  if (!parseSignedClock(cursor, 2, 24, secondsWest)) return false;
  secondsEast = -secondsWest;
  return true;
}

// date = "J" n (1..365) / n (0..365) / "M" m (1..12) "." w (1..5) "." d (0..6)
// followed by [ "/" time ], time = clock with hours -167..167
bool parseTransitionDate(Cursor& cursor, PosixTzTransitionDate& date) {
  using Kind = PosixTzTransitionDate::Kind;
  if (cursor.take('J')) {
    date.kind = Kind::kJulianNoLeap;
    if (!parseNumber(cursor, 3, 365, date.day) || date.day < 1) return false;
  } else if (cursor.take('M')) {
    date.kind = Kind::kMonthWeekDay;
    if (!parseNumber(cursor, 2, 12, date.month) || date.month < 1) return false;
    if (!cursor.take('.') || !parseNumber(cursor, 1, 5, date.week) || date.week < 1) return false;
    if (!cursor.take('.') || !parseNumber(cursor, 1, 6, date.weekday)) return false;
  } else {
    date.kind = Kind::kZeroBased;
    if (!parseNumber(cursor, 3, 365, date.day)) return false;
  }
  date.time = 2 * kSecondsPerHour;
  if (cursor.take('/')) return parseSignedClock(cursor, 3, 167, date.time);
  return true;
}

// Day of the year (0 = 1 January) on which the date falls in the given year.
std::int64_t dayOfYear(const PosixTzTransitionDate& date, std::int64_t year) {
  using Kind = PosixTzTransitionDate::Kind;
  switch (date.kind) {
    case Kind::kJulianNoLeap:
      return date.day - 1 + ((isLeapYear(year) && date.day >= 60) ? 1 : 0);
    case Kind::kZeroBased:
      return date.day;
    case Kind::kMonthWeekDay:
      break;
  }
  const std::int64_t firstOfMonth = daysFromCivil(year, date.month, 1);
  const int firstWeekday = weekdayFromDays(firstOfMonth);
  int day = 1 + (date.weekday - firstWeekday + 7) % 7 + 7 * (date.week - 1);
  if (day > daysInMonth(year, date.month)) day -= 7;  // week 5 means the last such weekday
  return firstOfMonth - daysFromCivil(year, 1, 1) + day - 1;
}

// rule = std offset [ dst [ offset ] [ "," date "," date ] ]
// Daylight saving without dates follows the United States rules, M3.2.0,M11.1.0.
Result<PosixTzRule> parseRule(std::string_view text) {
  Cursor cursor(text);
  PosixTzRule rule;
  const auto malformed = [text] {
    return Failure{"malformed time zone rule \"" + std::string(text) + "\""};
  };
  if (!parseName(cursor) || !parseOffset(cursor, rule.standardOffset)) return malformed();
  if (cursor.atEnd()) return rule;

  rule.hasDaylightSaving = true;
  if (!parseName(cursor)) return malformed();
  rule.daylightOffset = rule.standardOffset + kSecondsPerHour;
  if (!cursor.atEnd() && cursor.peek() != ',' && !parseOffset(cursor, rule.daylightOffset)) {
    return malformed();
  }
  if (cursor.atEnd()) {
    rule.start = {.month = 3, .week = 2};
    rule.end = {.month = 11, .week = 1};
    return rule;
  }
  if (!cursor.take(',') || !parseTransitionDate(cursor, rule.start) || !cursor.take(',') ||
      !parseTransitionDate(cursor, rule.end) || !cursor.atEnd()) {
    return malformed();
  }
  return rule;
}

}  // namespace

Result<PosixTzRule> parsePosixTzRule(std::string_view text) {
  return failOnRefusedAllocation<PosixTzRule>([text] { return parseRule(text); });
}

// Works in seconds relative to 1 January (UTC) of the instant's year, so that no sum can
// overflow whatever the instant. The transitions of the two years before and the year after
// are taken too: transition times may reach a week beyond their own year.
std::int64_t PosixTzRule::offsetAt(std::int64_t unixSeconds) const {
  if (!hasDaylightSaving) return standardOffset;

  const std::int64_t days = floorDivide(unixSeconds, kSecondsPerDay);
  const std::int64_t year = civilFromDays(days).year;
  const std::int64_t yearStart = daysFromCivil(year, 1, 1);
  const std::int64_t instant =
      (days - yearStart) * kSecondsPerDay + floorModulo(unixSeconds, kSecondsPerDay);

  // The last transition at or before the instant; a later one in this order wins a tie.
  bool found = false;
  bool daylight = false;
  std::int64_t latest = 0;
  for (std::int64_t y = year - 2; y <= year + 1; ++y) {
    const std::int64_t base = (daysFromCivil(y, 1, 1) - yearStart) * kSecondsPerDay;
    const std::int64_t startsAt =
        base + dayOfYear(start, y) * kSecondsPerDay + start.time - standardOffset;
    const std::int64_t endsAt =
        base + dayOfYear(end, y) * kSecondsPerDay + end.time - daylightOffset;
    for (const auto& [at, toDaylight] : {std::pair{startsAt, true}, std::pair{endsAt, false}}) {
      if (at <= instant && (!found || at >= latest)) {
        found = true;
        latest = at;
        daylight = toDaylight;
      }
    }
  }
  return daylight ? daylightOffset : standardOffset;
}

}  // namespace pkgpeek
