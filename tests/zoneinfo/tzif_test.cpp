#include "zoneinfo/tzif.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kit/tzif_writer.h"

namespace pkgpeek {
namespace {

using testkit::tzifBytes;
using testkit::TzifContent;

constexpr const char* kParisRule = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr std::int64_t kJanuary2024 = 1704067200;  // 2024-01-01T00:00:00Z
constexpr std::int64_t kJuly2024 = 1719792000;     // 2024-07-01T00:00:00Z

// Local mean time, then two steps, then a footer.
TzifContent twoStepZone(char version = '2') {
  TzifContent content;
  content.version = version;
  content.types = {{.utOffset = 1172, .designation = "LMT"},
                   {.utOffset = -3600, .designation = "AAA"},
                   {.utOffset = 7200, .isDst = true, .designation = "BBB"}};
  content.transitions = {{1000, 1}, {2000, 2}};
  content.footer = "XXX-5";
  return content;
}

TEST(TzifZone, GivesTheOffsetInForce) {
  TzifContent fixed;
  fixed.types = {{.utOffset = 3600}};

  TzifContent footerOnly;
  footerOnly.footer = kParisRule;

  TzifContent noFooter = twoStepZone();
  noFooter.footer.reset();
  TzifContent emptyFooter = twoStepZone();
  emptyFooter.footer = "";
  TzifContent badFooter = twoStepZone();
  badFooter.footer = "not a rule";

  TzifContent version1 = twoStepZone('\0');
  TzifContent version3 = twoStepZone('3');

  // The 32-bit block of this file has no transitions: only the 64-bit block gives -3600.
  TzifContent before1901 = twoStepZone();
  before1901.transitions = {{-3000000000, 1}};
  before1901.footer.reset();

  TzifContent dayAndMore;
  dayAndMore.types = {{.utOffset = 86400}, {.utOffset = -90000}};
  dayAndMore.transitions = {{0, 1}};

  TzifContent sameInstant = twoStepZone();
  sameInstant.transitions = {{1000, 1}, {1000, 2}};
  sameInstant.footer.reset();

  const struct {
    const char* zone;
    const TzifContent& content;
    std::int64_t instant;
    std::int64_t offset;
  } cases[] = {
      {"fixed", fixed, 0, 3600},
      {"fixed", fixed, std::numeric_limits<std::int64_t>::min(), 3600},
      {"footer only", footerOnly, kJanuary2024, 3600},
      {"footer only", footerOnly, kJuly2024, 7200},
      {"footer only, 1824-01-15", footerOnly, -4606156800, 3600},
      {"two steps", twoStepZone(), 999, 1172},
      {"two steps", twoStepZone(), 1000, -3600},
      {"two steps", twoStepZone(), 1999, -3600},
      {"two steps", twoStepZone(), 2000, 7200},
      {"two steps", twoStepZone(), 2001, 5 * 3600},
      {"two steps, no footer", noFooter, 2001, 7200},
      {"two steps, empty footer", emptyFooter, kJuly2024, 7200},
      {"two steps, unparsable footer", badFooter, kJuly2024, 7200},
      {"version 1", version1, 999, 1172},
      {"version 1", version1, 1500, -3600},
      {"version 1 has no footer", version1, kJuly2024, 7200},
      {"version 3", version3, kJuly2024, 5 * 3600},
      {"before 1901", before1901, -2900000000, -3600},
      {"before 1901", before1901, -3000000001, 1172},
      {"a day and more", dayAndMore, -1, 86400},
      {"a day and more", dayAndMore, 0, -90000},
      {"two transitions at one instant", sameInstant, 1000, 7200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.zone << " at " << c.instant);
    const auto zone = TzifZone::parse(tzifBytes(c.content));
    ASSERT_TRUE(zone.ok()) << zone.error();
    EXPECT_EQ(zone->offsetAt(c.instant), c.offset);
  }
}

void setCount(std::string& bytes, std::size_t headerAt, int countIndex, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[headerAt + 20 + 4 * countIndex + i] = static_cast<char>(value >> (24 - 8 * i));
  }
}

TEST(TzifZone, RejectsMalformedData) {
  TzifContent version4 = twoStepZone('4');
  TzifContent version1Digit = twoStepZone('1');
  TzifContent noTypes = twoStepZone();
  noTypes.types.clear();
  noTypes.transitions.clear();
  TzifContent typeOutOfRange = twoStepZone();
  typeOutOfRange.transitions = {{1000, 3}};
  TzifContent unsorted = twoStepZone();
  unsorted.transitions = {{2000, 1}, {1000, 2}};

  std::string badMagic = tzifBytes(twoStepZone());
  badMagic[0] = 'X';
  std::string badSecondMagic = tzifBytes(twoStepZone());
  badSecondMagic[badSecondMagic.find("TZif", 4)] = 'X';
  // Counts of 2^32 - 1 over a few dozen bytes must fail before anything is allocated.
  std::string hugeTimeCount = tzifBytes(twoStepZone('\0'));
  setCount(hugeTimeCount, 0, 3, 0xFFFFFFFF);
  std::string hugeCounts = tzifBytes(twoStepZone());
  const std::size_t secondHeader = hugeCounts.find("TZif", 4);
  for (int count = 0; count < 6; ++count) setCount(hugeCounts, secondHeader, count, 0xFFFFFFFF);

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"version 4", tzifBytes(version4)},
      {"version 1 as a digit", tzifBytes(version1Digit)},
      {"no local time types", tzifBytes(noTypes)},
      {"type index out of range", tzifBytes(typeOutOfRange)},
      {"unsorted transitions", tzifBytes(unsorted)},
      {"bad magic", badMagic},
      {"bad magic in the second header", badSecondMagic},
      {"huge time count", hugeTimeCount},
      {"huge counts", hugeCounts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(TzifZone::parse(c.bytes).ok());
  }
}

// Every cut inside the header or the data blocks is refused; a cut footer is only ignored.
TEST(TzifZone, RefusesEveryTruncatedDataBlock) {
  for (const char version : {'\0', '2'}) {
    SCOPED_TRACE(version);
    const TzifContent content = twoStepZone(version);
    const std::string bytes = tzifBytes(content);
    const std::size_t dataEnd = bytes.size() - (version == '\0' ? 0 : content.footer->size() + 2);
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
      SCOPED_TRACE(length);
      const auto zone = TzifZone::parse(std::string_view(bytes).substr(0, length));
      ASSERT_EQ(zone.ok(), length >= dataEnd);
      if (zone.ok() && length < bytes.size()) {
        EXPECT_EQ(zone->offsetAt(kJuly2024), 7200);
      }
    }
  }
}

}  // namespace
}  // namespace pkgpeek
