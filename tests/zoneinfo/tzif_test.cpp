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

  // Leap seconds and indicators lengthen both blocks: the 64-bit block and the footer lie
  // after them. Leap seconds do not move the transitions.
  TzifContent leapSeconds = twoStepZone();
  leapSeconds.leapSeconds = {{78796800, 1}, {94694401, 2}};
  leapSeconds.standardIndicators = {0, 1, 1};
  leapSeconds.utIndicators = {0, 0, 1};
  TzifContent leapSecondsVersion1 = leapSeconds;
  leapSecondsVersion1.version = '\0';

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
      {"leap seconds", leapSeconds, 999, 1172},
      {"leap seconds", leapSeconds, 1000, -3600},
      {"leap seconds", leapSeconds, 2000, 7200},
      {"leap seconds, the footer", leapSeconds, kJuly2024, 5 * 3600},
      {"leap seconds, version 1", leapSecondsVersion1, 1500, -3600},
      {"leap seconds, version 1", leapSecondsVersion1, kJuly2024, 7200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.zone << " at " << c.instant);
    const auto zone = TzifZone::parse(tzifBytes(c.content));
    ASSERT_TRUE(zone.ok()) << zone.error().text;
    EXPECT_EQ(zone->offsetAt(c.instant), c.offset);
  }
}

// One header and data block inside TZif bytes, laid out from the counts of its header, so
// that a case can change one field, or drop elements of one part, and leave the rest of the
// file where a reader expects it.
class Block {
 public:
  enum Part { kTimes, kTypes, kLocalTimeTypes, kDesignations, kLeapSeconds, kStandard, kUt };

  Block(std::string& bytes, std::size_t header, std::size_t timeSize)
      : bytes_(bytes), header_(header), timeSize_(timeSize) {}

  std::size_t header() const { return header_; }
  std::size_t end() const { return at(kUt, count(kUt)); }
  std::uint32_t count(Part part) const {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      value = value << 8 | static_cast<std::uint8_t>(bytes_[countField(part) + i]);
    }
    return value;
  }
  // Where element index of the part begins.
  std::size_t at(Part part, std::size_t index) const {
    std::size_t offset = header_ + 44;
    for (int p = kTimes; p < part; ++p) offset += count(Part(p)) * elementSize(Part(p));
    return offset + index * elementSize(part);
  }

  void set(std::size_t offset, std::uint64_t value, std::size_t size = 1) {
    for (std::size_t i = 0; i < size; ++i) {
      bytes_[offset + i] = static_cast<char>(value >> (8 * (size - 1 - i)));
    }
  }
  void setTime(Part part, std::size_t index, std::int64_t time) {
    set(at(part, index), static_cast<std::uint64_t>(time), timeSize_);
  }
  void setCorrection(std::size_t index, std::int32_t correction) {
    set(at(kLeapSeconds, index) + timeSize_, static_cast<std::uint32_t>(correction), 4);
  }
  // Changes the count in the header alone; the data stays as it is.
  void setCount(Part part, std::uint32_t value) { set(countField(part), value, 4); }
  // Drops the part's elements from index count on (for kTimes, their types too) and lowers
  // the count to match.
  void shrink(Part part, std::uint32_t count) {
    const std::uint32_t old = this->count(part);
    for (const Part p : part == kTimes ? std::vector{kTypes, kTimes} : std::vector{part}) {
      bytes_.erase(at(p, count), (old - count) * elementSize(p));
    }
    setCount(part, count);
  }

 private:
  std::size_t countField(Part part) const {
    constexpr std::size_t kField[] = {32, 32, 36, 40, 28, 24, 20};  // timecnt .. isutcnt
    return header_ + kField[part];
  }
  std::size_t elementSize(Part part) const {
    const std::size_t sizes[] = {timeSize_, 1, 6, 1, timeSize_ + 4, 1, 1};
    return sizes[part];
  }

  std::string& bytes_;
  std::size_t header_;
  std::size_t timeSize_;
};

// Three types, three transitions, three leap seconds and both kinds of indicator, all within
// 32 bits, so that every part of a block is present and both blocks of a later version hold
// the same data.
TzifContent everyPartZone(char version) {
  TzifContent content;
  content.version = version;
  content.types = {{.utOffset = 3600, .designation = "AAA"},
                   {.utOffset = 7200, .isDst = true, .designation = "BBB"},
                   {.utOffset = -3600, .designation = "CCC"}};
  content.transitions = {{1000, 1}, {2000, 2}, {3000, 0}};
  content.leapSeconds = {{78796800, 1}, {94694401, 2}, {126230402, 3}};
  content.standardIndicators = {1, 1, 0};
  content.utIndicators = {1, 0, 0};
  content.footer = "AAA-1";
  return content;
}

// RFC 8536's requirements on a header and its data block, each broken (or just met) in a
// version 1 file, in the version 1 block of a version 2 file and in its 64-bit block: each
// is held alike wherever it stands.
TEST(TzifZone, HoldsEveryBlockToTheRfc) {
  using P = Block::Part;
  constexpr std::int64_t kFirstLeap = 78796800;
  const struct {
    const char* name;
    void (*change)(Block&);
    bool valid;
  } cases[] = {
      {"every part as written", [](Block&) {}, true},
      {"no transitions", [](Block& b) { b.shrink(P::kTimes, 0); }, true},
      {"no leap seconds", [](Block& b) { b.shrink(P::kLeapSeconds, 0); }, true},
      {"no indicators",
       [](Block& b) {
         b.shrink(P::kUt, 0);
         b.shrink(P::kStandard, 0);
       },
       true},
      {"no UT/local indicators", [](Block& b) { b.shrink(P::kUt, 0); }, true},
      {"designation index on the last NUL",
       [](Block& b) { b.set(b.at(P::kLocalTimeTypes, 1) + 5, 11); }, true},
      {"UT offset 2^31 - 1", [](Block& b) { b.set(b.at(P::kLocalTimeTypes, 1), 0x7FFFFFFF, 4); },
       true},
      {"leap seconds 28 days less a second apart",
       [](Block& b) { b.setTime(P::kLeapSeconds, 1, kFirstLeap + 2419199); }, true},
      {"a negative leap second", [](Block& b) { b.setCorrection(2, 1); }, true},
      {"negative leap seconds from the first",
       [](Block& b) {
         for (int i = 0; i < 3; ++i) b.setCorrection(static_cast<std::size_t>(i), -1 - i);
       },
       true},

      {"no TZif magic", [](Block& b) { b.set(b.header() + 3, 'F'); }, false},
      {"version 4", [](Block& b) { b.set(b.header() + 4, '4'); }, false},
      {"version 1 as a digit", [](Block& b) { b.set(b.header() + 4, '1'); }, false},
      {"no local time types",
       [](Block& b) {
         b.shrink(P::kTimes, 0);
         b.shrink(P::kUt, 0);
         b.shrink(P::kStandard, 0);
         b.shrink(P::kLocalTimeTypes, 0);
       },
       false},
      {"no designations (charcnt 0)", [](Block& b) { b.shrink(P::kDesignations, 0); }, false},
      {"designation index past charcnt",
       [](Block& b) { b.set(b.at(P::kLocalTimeTypes, 1) + 5, 12); }, false},
      {"designations without a final NUL", [](Block& b) { b.set(b.at(P::kDesignations, 11), 'C'); },
       false},
      {"fewer standard/wall indicators than types", [](Block& b) { b.shrink(P::kStandard, 2); },
       false},
      {"fewer UT/local indicators than types", [](Block& b) { b.shrink(P::kUt, 2); }, false},
      {"transitions out of order", [](Block& b) { b.setTime(P::kTimes, 1, 999); }, false},
      {"two transitions at one instant", [](Block& b) { b.setTime(P::kTimes, 1, 1000); }, false},
      {"transition to a type past the last", [](Block& b) { b.set(b.at(P::kTypes, 0), 3); }, false},
      {"UT offset -2^31", [](Block& b) { b.set(b.at(P::kLocalTimeTypes, 1), 0x80000000, 4); },
       false},
      {"isdst 2", [](Block& b) { b.set(b.at(P::kLocalTimeTypes, 1) + 4, 2); }, false},
      {"a leap second before the epoch", [](Block& b) { b.setTime(P::kLeapSeconds, 0, -1); },
       false},
      {"leap seconds under 28 days less a second apart",
       [](Block& b) { b.setTime(P::kLeapSeconds, 1, kFirstLeap + 2419198); }, false},
      {"leap seconds out of order", [](Block& b) { b.setTime(P::kLeapSeconds, 1, kFirstLeap - 1); },
       false},
      {"first correction 2",
       [](Block& b) {
         for (int i = 0; i < 3; ++i) b.setCorrection(static_cast<std::size_t>(i), 2 + i);
       },
       false},
      {"correction unchanged", [](Block& b) { b.setCorrection(1, 1); }, false},
      {"correction jumping by two",
       [](Block& b) {
         b.setCorrection(1, 3);
         b.setCorrection(2, 4);
       },
       false},
      {"standard/wall indicator 2", [](Block& b) { b.set(b.at(P::kStandard, 2), 2); }, false},
      {"UT/local indicator 2", [](Block& b) { b.set(b.at(P::kUt, 1), 2); }, false},
      {"UT indicator without standard indicator", [](Block& b) { b.set(b.at(P::kUt, 2), 1); },
       false},
      {"UT indicators and no standard ones", [](Block& b) { b.shrink(P::kStandard, 0); }, false},
      // Counts of 2^32 - 1 over a few dozen bytes must fail before anything is allocated.
      {"transition count beyond the bytes", [](Block& b) { b.setCount(P::kTimes, 0xFFFFFFFF); },
       false},
      {"every count beyond the bytes",
       [](Block& b) {
         for (const P part : {P::kTimes, P::kLocalTimeTypes, P::kDesignations, P::kLeapSeconds,
                              P::kStandard, P::kUt}) {
           b.setCount(part, 0xFFFFFFFF);
         }
       },
       false},
  };
  const struct {
    const char* name;
    char version;
    bool secondBlock;
  } placements[] = {
      {"version 1 file", '\0', false},
      {"version 1 block of a version 2 file", '2', false},
      {"64-bit block of a version 3 file", '3', true},
  };
  for (const auto& placement : placements) {
    SCOPED_TRACE(placement.name);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string bytes = tzifBytes(everyPartZone(placement.version));
      Block first(bytes, 0, 4);
      Block second(bytes, first.end(), 8);
      c.change(placement.secondBlock ? second : first);
      EXPECT_EQ(TzifZone::parse(bytes).ok(), c.valid);
    }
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
