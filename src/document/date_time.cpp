#include "document/date_time.h"

#include "zoneinfo/civil_calendar.h"

namespace pkgpeek {
namespace {

using pkgpeek::Failure;
using pkgpeek::Result;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kZeroDateTimeSeconds = -62135596800;  // 0001-01-01T00:00:00Z

// Enough for the quotes, a signed 12-digit year, the clock and a 16-digit offset hour.
constexpr std::size_t kTextCapacity = 64;

// Writes value in decimal, zero-padded to at least minWidth digits.
char* writeDigits(char* out, std::uint64_t value, int minWidth) {
  char reversed[20];
  int count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int pad = count; pad < minWidth; ++pad) *out++ = '0';
  while (count > 0) *out++ = reversed[--count];
  return out;
}

std::uint64_t magnitude(std::int64_t value) {
  return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

Failure refusal(const char* reason) {
  return Failure{std::string("DateTime.marshalJson: ") + reason};
}

}  // namespace

// text = '"' year "-" MM "-" DD "T" hh ":" mm ":" ss ( "Z" / sign HH ":" MM ) '"'
// where year has at least four digits and a leading "-" when negative.
Result<std::string> formatDateTime(std::int64_t unixSeconds, std::int64_t offsetSeconds) {
  std::int64_t local = 0;
  if (__builtin_add_overflow(unixSeconds, offsetSeconds, &local)) {
    return refusal("year outside of range [0,9999]");  // beyond any year of four digits
  }
  const std::int64_t days = floorDivide(local, kSecondsPerDay);
  const std::int64_t secondOfDay = floorModulo(local, kSecondsPerDay);
  const CivilDate date = civilFromDays(days);

  char text[kTextCapacity];
  char* out = text;
  *out++ = '"';
  if (date.year < 0) *out++ = '-';
  out = writeDigits(out, magnitude(date.year), 4);
  *out++ = '-';
  out = writeDigits(out, static_cast<std::uint64_t>(date.month), 2);
  *out++ = '-';
  out = writeDigits(out, static_cast<std::uint64_t>(date.day), 2);
  *out++ = 'T';
  out = writeDigits(out, static_cast<std::uint64_t>(secondOfDay / 3600), 2);
  *out++ = ':';
  out = writeDigits(out, static_cast<std::uint64_t>(secondOfDay / 60 % 60), 2);
  *out++ = ':';
  out = writeDigits(out, static_cast<std::uint64_t>(secondOfDay % 60), 2);

  std::uint64_t offsetHours = 0;
  if (offsetSeconds == 0) {
    *out++ = 'Z';
  } else {
    const std::int64_t offsetMinutes = offsetSeconds / 60;  // truncated toward zero
    *out++ = offsetMinutes < 0 ? '-' : '+';
    offsetHours = magnitude(offsetMinutes) / 60;
    out = writeDigits(out, offsetHours, 2);
    *out++ = ':';
    out = writeDigits(out, magnitude(offsetMinutes) % 60, 2);
  }
  *out++ = '"';

  // The year fits in 0..9999 exactly when the fifth character after the quote is its "-".
  if (text[5] != '-') return refusal("year outside of range [0,9999]");
  if (offsetSeconds != 0 && offsetHours >= 24)
    return refusal("timezone hour outside of range [0,23]");
  return std::string(text, static_cast<std::size_t>(out - text));
}

DateTime DateTime::zero() {
  return DateTime(kZeroDateTimeSeconds, 0);
}

DateTime DateTime::at(std::int64_t unixSeconds, std::int64_t offsetSeconds) {
  return DateTime(unixSeconds, offsetSeconds);
}

Result<std::string> DateTime::marshalJson() const {
  return formatDateTime(unixSeconds_, offsetSeconds_);
}

}  // namespace pkgpeek
