/*
 * Tests the parser of POSIX TZ rules, then the offsets that parsed rules give. The first table
 * only asks whether a text is accepted; the second parses a rule and calls offsetAt for one
 * instant, mostly one second before a change or exactly on it. Expected instants are built with
 * utc from daysFromCivil, so a mistake in that function would show up here as well.
 */
#include "zoneinfo/posix_tz_rule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "zoneinfo/civil_calendar.h"

namespace pkgpeek {
namespace {

// Seconds since 1970 for a UTC date and time. Nothing is range-checked or normalised beyond plain
// addition. The year is 64 bits wide so that the row for year 1000000000 stays exact.
std::int64_t utc(std::int64_t year, int month, int day, int hour = 0, int minute = 0,
                 int second = 0) {
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// The accepted rows reach the ends of the ranges and the refused ones step just past them: offsets
// up to 24 hours, change times up to 167 hours either way, minutes and seconds up to 59, months 1
// to 12, weeks 1 to 5, weekdays 0 to 6, J1 to J365 and plain days from 0 to 365. A name needs
// three characters, a start date needs an end date, and nothing may follow the rule, not even a
// space.
TEST(PosixTzRule, AcceptsOnlyTheGrammar) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"EST5", true},
      {"<+03>-3", true},
      {"<-0330>3:30", true},
      {"CET-1CEST,M3.5.0,M10.5.0/3", true},
      {"EST5EDT", true},
      {"EST5EDT,0/0,J365/25", true},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", true},
      {"IST-2IDT,M3.4.4/26,M10.5.0", true},
      {"AAA+24:59:59BBB-24,J1/-167,J365/167:59:59", true},
      {"EST5EDT24:59:59,M3.2.0,M11.1.0", true},
      {"EST5EDT-24", true},
      {"EST5EDT,M3.2.0/-167:59:59,M11.1.0/+2", true},
      // Names are letters of either case, up to Z and z; [ and { come just after them.
      {"zzz5ZZZ", true},
      {"ZZ[5", false},
      {"zz{5", false},
      {"", false},
      {"EST", false},
      {"ES5", false},
      {"5", false},
      {"<AB>5", false},
      {"<ABC5", false},
      {"<A_C>5", false},
      {"EST25", false},
      {"EST5:60", false},
      {"EST5 ", false},
      {"EST5EDT,", false},
      {"EST5EDT,M3.2.0", false},
      {"EST5EDT,M3.2.0,M11.1.0,", false},
      {"EST5EDT,M13.1.0,M11.1.0", false},
      {"EST5EDT,M0.1.0,M11.1.0", false},
      {"EST5EDT,M3.6.0,M11.1.0", false},
      {"EST5EDT,M3.0.0,M11.1.0", false},
      {"EST5EDT,M3.1.7,M11.1.0", false},
      {"EST5EDT,J0,J365", false},
      {"EST5EDT,J366,J1", false},
      {"EST5EDT,366,0", false},
      {"EST5EDT,M3.2.0/168,M11.1.0", false},
      {"EST5EDT,M3.2.0/-168,M11.1.0", false},
      // Offsets out of range or cut short, standard and daylight alike.
      {"EST-25", false},
      {"EST+", false},
      {"EST5:30:", false},
      {"EST5EDT25,M3.2.0,M11.1.0", false},
      {"EST5EDT-25,M3.2.0,M11.1.0", false},
      {"EST5EDT4:60,M3.2.0,M11.1.0", false},
      {"EST5EDT4:30:60,M3.2.0,M11.1.0", false},
      {"EST5EDT4:,M3.2.0,M11.1.0", false},
      {"EST5EDT+,M3.2.0,M11.1.0", false},
      {"EST5ED,M3.2.0,M11.1.0", false},
      {"EST5EDT4,", false},
      // Dates and times cut short.
      {"EST5EDT,,M11.1.0", false},
      {"EST5EDT,M3,M11.1.0", false},
      {"EST5EDT,M3.2,M11.1.0", false},
      {"EST5EDT,M3.2.,M11.1.0", false},
      {"EST5EDT,M.2.0,M11.1.0", false},
      {"EST5EDT,M3.2.0,M11", false},
      {"EST5EDT,J,J365", false},
      {"EST5EDT,M3.2.0/,M11.1.0", false},
      {"EST5EDT,M3.2.0/2:,M11.1.0", false},
      {"EST5EDT,M3.2.0/2:60,M11.1.0", false},
      {"EST5EDT,M3.2.0,M11.1.0/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePosixTzRule(c.text).ok(), c.valid);
  }
}

// Instants on both sides of transitions, labelled by the zone whose footer the rule is.
TEST(PosixTzRule, GivesTheOffsetInForce) {
  constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
  // Changes happen at 02:00 local time unless the rule says otherwise, read in the offset in force
  // before the change: 02:00 + 5 h is 07:00 UTC in spring, 02:00 + 4 h is 06:00 UTC in autumn.
  const char* const kNewYork = "EST5EDT,M3.2.0,M11.1.0";
  // The start month comes after the end month, so daylight time runs across New Year, and January
  // and December both get 11 hours.
  const char* const kSydney = "AEST-10AEDT,M10.1.0,M4.1.0/3";
  const char* const kParis = "CET-1CEST,M3.5.0,M10.5.0/3";
  // An hour of -1 counts back from midnight: Sunday 31 March 2024 becomes Saturday 23:00 at -2
  // hours, which is 01:00 UTC on the 31st.
  const char* const kNuuk = "<-02>2<-01>,M3.5.0/-1,M10.5.0/0";
  // Hour 26 runs into the next day: the fourth Thursday, 28 March 2024, becomes Friday 02:00 at +2
  // hours, which is 00:00 UTC on the 29th.
  const char* const kJerusalem = "IST-2IDT,M3.4.4/26,M10.5.0";
  const struct {
    const char* name;
    const char* rule;
    // The all-year rows need the neighbouring year's rule. J365/25 ends at 01:00 daylight time on
    // 1 January, 05:00 UTC, the very second the next year's 0/0 starts, so 04:59:59 still has
    // daylight time. The rows at the limits of int64 leave no room for adding an offset or a day
    // to the instant without overflow.
    std::int64_t instant;
    // Seconds east of UTC, the opposite sign to the rule's text: EST5 gives -18000 and JST-9 gives
    // 32400.
    std::int64_t offset;
  } cases[] = {
      {"Tokyo, no daylight saving", "JST-9", utc(2024, 7, 1), 9 * 3600},
      {"New York, before spring", kNewYork, utc(2024, 3, 10, 6, 59, 59), -5 * 3600},
      {"New York, spring", kNewYork, utc(2024, 3, 10, 7), -4 * 3600},
      {"New York, before autumn", kNewYork, utc(2024, 11, 3, 5, 59, 59), -4 * 3600},
      {"New York, autumn", kNewYork, utc(2024, 11, 3, 6), -5 * 3600},
      {"New York, default dates", "EST5EDT", utc(2024, 3, 10, 7), -4 * 3600},
      {"Sydney, January is summer", kSydney, utc(2024, 1, 15), 11 * 3600},
      {"Sydney, before April end", kSydney, utc(2024, 4, 6, 15, 59, 59), 11 * 3600},
      {"Sydney, April end", kSydney, utc(2024, 4, 6, 16), 10 * 3600},
      {"Sydney, October start", kSydney, utc(2024, 10, 5, 16), 11 * 3600},
      {"Sydney, New Year's Eve", kSydney, utc(2024, 12, 31, 23, 59, 59), 11 * 3600},
      {"Paris, fifth Sunday exists", kParis, utc(2024, 3, 31, 1), 2 * 3600},
      {"Paris, week 5 is the fourth Sunday", kParis, utc(2023, 3, 26, 1), 2 * 3600},
      {"Paris, before that", kParis, utc(2023, 3, 26, 0, 59, 59), 3600},
      {"Nuuk, negative time, before", kNuuk, utc(2024, 3, 31, 0, 59, 59), -2 * 3600},
      {"Nuuk, negative time, the previous day locally", kNuuk, utc(2024, 3, 31, 1), -3600},
      {"Nuuk, end at local midnight", kNuuk, utc(2024, 10, 27, 1), -2 * 3600},
      {"Jerusalem, hour 26, before", kJerusalem, utc(2024, 3, 28, 23, 59, 59), 2 * 3600},
      {"Jerusalem, hour 26", kJerusalem, utc(2024, 3, 29), 3 * 3600},
      {"all year daylight, New Year", "EST5EDT,0/0,J365/25", utc(2024, 1, 1, 4), -4 * 3600},
      {"all year daylight, turn of year", "EST5EDT,0/0,J365/25", utc(2025, 1, 1, 4, 59, 59),
       -4 * 3600},
      {"Jn skips Feb 29, leap year", "AAA0BBB,J60/0,J300/0", utc(2024, 2, 29, 23, 59, 59), 0},
      {"Jn is always 1 March", "AAA0BBB,J60/0,J300/0", utc(2024, 3, 1), 3600},
      {"n counts Feb 29", "AAA0BBB,59/0,300/0", utc(2024, 2, 29), 3600},
      {"n in a common year", "AAA0BBB,59/0,300/0", utc(2023, 2, 28, 23, 59, 59), 0},
      {"n in a common year, next day", "AAA0BBB,59/0,300/0", utc(2023, 3, 1), 3600},
      {"dst offset given", "AAA0BBB-2,M3.2.0,M11.1.0", utc(2024, 7, 1), 2 * 3600},
      {"New York, year 1e9", kNewYork, utc(1000000000, 7, 1), -4 * 3600},
      {"New York, before year 0", kNewYork, utc(-5000, 7, 1), -4 * 3600},
      {"New York, last instant (December)", kNewYork, kInt64Max, -5 * 3600},
      {"New York, first instant (January)", kNewYork, kInt64Min, -5 * 3600},
      {"Sydney, last instant (December)", kSydney, kInt64Max, 11 * 3600},
      {"Sydney, first instant (January)", kSydney, kInt64Min, 11 * 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rule = parsePosixTzRule(c.rule);
    // This must be an ASSERT, since the next line reads the rule, which a failed parse does not
    // have. It ends the whole test, so later rows are not tried.
    ASSERT_TRUE(rule.ok()) << rule.error().text;
    EXPECT_EQ(rule->offsetAt(c.instant), c.offset);
  }
}

}  // namespace
}  // namespace pkgpeek
