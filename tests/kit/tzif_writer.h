// Writes TZif data (RFC 8536) for crafted test zones.
//
// The writer follows the layout faithfully but checks nothing, so tests can also produce
// data a reader must refuse: any version byte (such as '4'), type indexes out of range,
// unsorted transitions, offsets of a day or more. Truncate the returned bytes to test short
// files.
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

struct TzifContent {
  // '\0' writes version 1 data only (32-bit times, no footer); any other byte writes a
  // version 1 block of the transitions that fit in 32 bits, then the 64-bit block and the
  // footer.
  char version = '2';
  std::vector<TzifLocalTimeType> types = {TzifLocalTimeType{}};
  std::vector<TzifTransition> transitions;
  // The POSIX rule between the footer's two newlines (version 2 and later); "" writes an
  // empty footer, nullopt writes none at all.
  std::optional<std::string> footer;
};

std::string tzifBytes(const TzifContent& content);


}  // namespace testkit
