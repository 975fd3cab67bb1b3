/*
 * Pins down how an instant and an offset from UTC become quoted JSON date text, and which values
 * are refused with an error. The table drives formatDateTime directly, the DateTime tests reach
 * the same texts through marshalJson, and the calendar test checks the conversions between day
 * counts and dates on their own. The tests share only constants, so they can run in any order.
 */
#include "document/date_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "zoneinfo/civil_calendar.h"

namespace pkgpeek {
namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
// Both limits are whole days from the epoch: 719528 days before it times 86400 gives 62167219200,
// and 2932897 days after it, less one second, gives 253402300799.
constexpr std::int64_t kYear0Start = -62167219200;   // 0000-01-01T00:00:00Z
constexpr std::int64_t kYear9999End = 253402300799;  // 9999-12-31T23:59:59Z
constexpr const char* kBadYear = "DateTime.marshalJson: year outside of range [0,9999]";
constexpr const char* kBadHour = "DateTime.marshalJson: timezone hour outside of range [0,23]";

struct FormatCase {
  const char* name;
  std::int64_t instant;
  std::int64_t offset;
  std::string expected;  // the quoted text, or the failure text
};

TEST(FormatDateTime, WritesTextOrRefuses) {
  // The offset moves the clock by its full seconds, but the suffix holds whole minutes cut toward
  // zero: 1172 is 19 min 32 s, so the clock reads 00:19:32 and the suffix +00:19. The year is
  // judged after the offset is added.
  const FormatCase cases[] = {
      {"epoch utc", 0, 0, "\"1970-01-01T00:00:00Z\""},
      {"one second before epoch", -1, 0, "\"1969-12-31T23:59:59Z\""},
      {"plus three hours", 0, 10800, "\"1970-01-01T03:00:00+03:00\""},
      {"minus five hours", 0, -18000, "\"1969-12-31T19:00:00-05:00\""},
      {"offset seconds move the clock", 0, 1172, "\"1970-01-01T00:19:32+00:19\""},
      {"negative offset with seconds", 0, -2670, "\"1969-12-31T23:15:30-00:44\""},
      {"under a minute east is not Z", 0, 30, "\"1970-01-01T00:00:30+00:00\""},
      {"under a minute west truncates to +00:00", 0, -30, "\"1969-12-31T23:59:30+00:00\""},
      {"largest writable offset", 0, 86399, "\"1970-01-01T23:59:59+23:59\""},
      {"largest writable negative offset", 0, -86399, "\"1969-12-31T00:00:01-23:59\""},
      {"a day east", 0, 86400, kBadHour},
      {"a day west", 0, -86400, kBadHour},
      {"far beyond a day", 0, 1000000, kBadHour},
      {"int32 maximum", kInt32Max, 0, "\"2038-01-19T03:14:07Z\""},
      {"int32 minimum", kInt32Min, 0, "\"1901-12-13T20:45:52Z\""},
      {"leap day", 951782400, 0, "\"2000-02-29T00:00:00Z\""},
      {"leap day reached by offset", 951782399, 3600, "\"2000-02-29T00:59:59+01:00\""},
      {"last second of 9999", kYear9999End, 0, "\"9999-12-31T23:59:59Z\""},
      {"year 10000", kYear9999End + 1, 0, kBadYear},
      {"year 10000 through offset", kYear9999End, 60, kBadYear},
      {"year 0", kYear0Start, 0, "\"0000-01-01T00:00:00Z\""},
      {"year -1", kYear0Start - 1, 0, kBadYear},
      {"bad year is reported before bad hour", kYear9999End, 100 * 86400, kBadYear},
      {"int64 maximum", kInt64Max, 0, kBadYear},
      {"int64 minimum", kInt64Min, 0, kBadYear},
      {"sum overflows upward", kInt64Max, 86400, kBadYear},
      {"sum overflows downward", kInt64Min, -1, kBadYear},
      {"largest offset", 0, kInt64Max, kBadYear},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = formatDateTime(c.instant, c.offset);
    EXPECT_EQ(text.ok() ? *text : text.error().text, c.expected);
  }
}

// Every day of a 400-year cycle, and days near the limits of 64-bit seconds, round-trip
// between day counts and dates.
TEST(CivilCalendar, RoundTripsDayCounts) {
  // A Gregorian cycle of 400 years has 400 * 365 + 97 = 146097 days. 106751991167300 is the last
  // day count whose product with 86400 still fits in 64 signed bits.
  const std::int64_t starts[] = {-146097 * 3, 0, 106751991167300 - 146097, -106751991167300};
  for (std::int64_t start : starts) {
    SCOPED_TRACE(start);
    for (std::int64_t day = start; day < start + 146097; ++day) {
      const CivilDate date = civilFromDays(day);
      // An assertion ends the test at the first bad day, where an expectation could report up to
      // 146097 failures per start.
      ASSERT_EQ(daysFromCivil(date.year, date.month, date.day), day);
      ASSERT_GE(date.day, 1);
      // The round trip alone would also accept a date such as 31 April if both functions agreed on
      // it.
      ASSERT_LE(date.day, daysInMonth(date.year, date.month));
    }
  }
}

TEST(DateTime, ZeroIsYearOneInUtc) {
  const DateTime zero = DateTime::zero();
  EXPECT_EQ(zero.typeName(), "DateTime");
  const auto text = zero.marshalJson();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "\"0001-01-01T00:00:00Z\"");
}

// A date-time is written at the offset it was made with; the zone was settled before.
TEST(DateTime, IsWrittenAtItsOffset) {
  EXPECT_EQ(*DateTime::at(0, 3600).marshalJson(), "\"1970-01-01T01:00:00+01:00\"");
  EXPECT_EQ(*DateTime::at(kInt32Max, 0).marshalJson(), "\"2038-01-19T03:14:07Z\"");
  // Making the value succeeds even with an offset of a whole day; the refusal comes when it is
  // written.
  const auto dayAhead = DateTime::at(kInt32Max, 86400).marshalJson();
  ASSERT_FALSE(dayAhead.ok());
  EXPECT_EQ(dayAhead.error().text, kBadHour);
}

}  // namespace
}  // namespace pkgpeek
