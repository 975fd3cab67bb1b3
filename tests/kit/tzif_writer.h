// Writes TZif data (RFC 8536) for crafted test zones.
//
// The writer follows the layout faithfully but checks nothing, so tests can also produce
// data a reader must refuse: any version byte (such as '4'), type indexes out of range,
// unsorted transitions, offsets of a day or more, leap seconds out of step, indicator counts
// other than the type count. Truncate the returned bytes to test short files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

struct TzifLocalTimeType {
  std::int32_t utOffset = 0;  // seconds east of UTC
  bool isDst = false;
  std::string designation = "ZZZ";
};

struct TzifTransition {
  std::int64_t at = 0;         // seconds since the epoch
  std::uint8_t typeIndex = 0;  // index into TzifContent::types
};

struct TzifLeapSecond {
  std::int64_t occurrence = 0;  // seconds since the epoch, leap seconds included
  std::int32_t correction = 0;  // the total correction from then on
};

struct TzifContent {
  // Every version writes a version 1 block of the transitions (and leap seconds) whose times
  // fit in 32 bits; any byte other than '\0' adds the 64-bit block of them all and the
  // footer.
  char version = '2';
  std::vector<TzifLocalTimeType> types = {TzifLocalTimeType{}};
  std::vector<TzifTransition> transitions;
  // In the version 1 block only those whose occurrence fits in 32 bits, like transitions.
  std::vector<TzifLeapSecond> leapSeconds;
  // Standard/wall and UT/local indicators, written byte for byte in both blocks; their sizes
  // are the counts isstdcnt and isutcnt.
  std::vector<std::uint8_t> standardIndicators;
  std::vector<std::uint8_t> utIndicators;
  // The POSIX rule between the footer's two newlines (version 2 and later); "" writes an
  // empty footer, nullopt writes none at all.
  std::optional<std::string> footer;
};

std::string tzifBytes(const TzifContent& content);

}  // namespace testkit
