// TZif zones and POSIX TZ rules from arbitrary bytes, asked for offsets across the whole
// 64-bit range of instants.
//
// Properties:
//  - the input as a zone: when it parses, the block it uses has local time types and strictly
//    ascending transitions, and every offset answered is one that the file allows:
//    the UT offset of one of its local time types, or an offset of its footer rule; before
//    the first transition it is type 0's, between transitions the one the last transition at
//    or before the instant set, and after the last transition the footer rule's answer when
//    the footer is a valid rule;
//  - the input (and its tail after the first byte) as a rule: when it parses, offsets are
//    its standard offset or, with daylight saving, its daylight offset, each within ±25 hours
//    (the daylight offset may be one hour beyond the standard one by default), and a rule
//    without daylight saving answers its standard offset everywhere;
//  - the date-time text of build times in a parsed zone is well-formed, and refused exactly
//    when the offset reaches a whole day.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/date_time.h"
#include "zoneinfo/posix_tz_rule.h"
#include "zoneinfo/tzif.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::uint32_t bigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

std::int64_t bigEndian64(const unsigned char* p) {
  return static_cast<std::int64_t>((std::uint64_t{bigEndian32(p)} << 32) | bigEndian32(p + 4));
}

// Instants to ask about: the extremes, the epoch, the int32 range of build times, the
// fuzzer's own numbers and the neighbours of each transition.
std::vector<std::int64_t> instants(std::string_view bytes, const std::vector<std::int64_t>& times) {
  std::vector<std::int64_t> at = {
      kMin,         kMin + 1,   kMax,      kMax - 1,  0,
      -1,           1,          INT32_MIN, INT32_MAX, -62135596800,
      253402300799, 1700000000, kMin / 2,  kMax / 2,  -86400LL * 366 * 400};
  for (std::size_t i = 0; i + 8 <= bytes.size() && at.size() < 48; i += 8) {
    at.push_back(bigEndian64(reinterpret_cast<const unsigned char*>(bytes.data() + i)));
  }
  for (std::size_t i = 0; i < times.size() && i < 16; ++i) {
    const std::int64_t t = times[i];
    at.push_back(t);
    if (t > kMin) at.push_back(t - 1);
    if (t < kMax) at.push_back(t + 1);
  }
  return at;
}

void checkRule(const pkgpeek::PosixTzRule& rule, const std::vector<std::int64_t>& at) {
  constexpr std::int64_t kLimit = 25 * 3600;
  require(rule.standardOffset >= -kLimit && rule.standardOffset <= kLimit);
  if (rule.hasDaylightSaving) {
    require(rule.daylightOffset >= -kLimit && rule.daylightOffset <= kLimit + 3600);
  }
  for (const std::int64_t t : at) {
    const std::int64_t offset = rule.offsetAt(t);
    require(offset == rule.standardOffset ||
            (rule.hasDaylightSaving && offset == rule.daylightOffset));
  }
}

// The zone as this fuzzer reads the file: the data block that a reader of this version uses,
// its transitions and types, and its footer rule.
struct ZoneModel {
  std::vector<std::int64_t> times;
  std::vector<std::int32_t> offsetsFrom;
  std::vector<std::int32_t> typeOffsets;
  std::optional<pkgpeek::PosixTzRule> footer;
};

// Only called for data that the zone parser accepted, which has checked the sizes.
ZoneModel modelOf(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const bool v1 = bytes[4] == '\0';
  std::size_t header = 0;
  auto blockSize = [&](std::size_t at, std::size_t timeSize) {
    const unsigned char* h = p + at;
    return std::size_t{bigEndian32(h + 32)} * (timeSize + 1) +
           std::size_t{bigEndian32(h + 36)} * 6 + bigEndian32(h + 40) +
           std::size_t{bigEndian32(h + 28)} * (timeSize + 4) + bigEndian32(h + 24) +
           bigEndian32(h + 20);
  };
  std::size_t timeSize = 4;
  if (!v1) {
    header = 44 + blockSize(0, 4);
    timeSize = 8;
  }
  const unsigned char* h = p + header;
  const std::size_t timeCount = bigEndian32(h + 32);
  const std::size_t typeCount = bigEndian32(h + 36);
  const unsigned char* data = h + 44;
  ZoneModel model;
  for (std::size_t i = 0; i < typeCount; ++i) {
    model.typeOffsets.push_back(
        static_cast<std::int32_t>(bigEndian32(data + timeCount * (timeSize + 1) + i * 6)));
  }
  for (std::size_t i = 0; i < timeCount; ++i) {
    const unsigned char* t = data + i * timeSize;
    model.times.push_back(timeSize == 8 ? bigEndian64(t)
                                        : static_cast<std::int32_t>(bigEndian32(t)));
    model.offsetsFrom.push_back(model.typeOffsets[data[timeCount * timeSize + i]]);
  }
  if (!v1) {
    const std::string_view rest = bytes.substr(header + 44 + blockSize(header, 8));
    if (rest.size() >= 2 && rest[0] == '\n') {
      const std::size_t close = rest.find('\n', 1);
      if (close != std::string_view::npos && close > 1) {
        if (auto rule = pkgpeek::parsePosixTzRule(rest.substr(1, close - 1))) model.footer = *rule;
      }
    }
  }
  return model;
}

void checkDateTime(std::int64_t instant, std::int64_t offset) {
  const auto text = pkgpeek::formatDateTime(instant, offset);
  const bool wholeDay = offset <= -86400 || offset >= 86400;
  require(text.ok() == !wholeDay);
  if (!text.ok()) {
    require(text.error().text == "DateTime.marshalJson: timezone hour outside of range [0,23]");
    return;
  }
  const std::string& t = *text;
  // "YYYY-MM-DDThh:mm:ss" then "Z" or "±hh:mm", in quotes.
  require(t.size() == 22 || t.size() == 27);
  require(t.front() == '"' && t.back() == '"' && t[5] == '-' && t[8] == '-' && t[11] == 'T' &&
          t[14] == ':' && t[17] == ':');
  require((offset == 0) == (t.size() == 22));
  if (offset != 0) require((t[20] == '+' || t[20] == '-') && t[23] == ':');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  for (const std::string_view text : {bytes, bytes.substr(size > 0 ? 1 : 0)}) {
    if (auto rule = pkgpeek::parsePosixTzRule(text)) {
      checkRule(*rule, instants(bytes, {}));
      if (!rule->hasDaylightSaving) require(rule->offsetAt(12345) == rule->standardOffset);
    }
  }

  auto zone = pkgpeek::TzifZone::parse(bytes);
  if (!zone) return 0;
  const ZoneModel model = modelOf(bytes);
  require(!model.typeOffsets.empty());
  require(std::adjacent_find(model.times.begin(), model.times.end(),
                             [](std::int64_t a, std::int64_t b) { return a >= b; }) ==
          model.times.end());
  if (model.footer) checkRule(*model.footer, instants(bytes, model.times));
  for (const std::int64_t t : instants(bytes, model.times)) {
    const std::int64_t offset = zone->offsetAt(t);
    std::int64_t expected = model.typeOffsets[0];
    std::size_t after = 0;
    while (after < model.times.size() && model.times[after] <= t) ++after;
    if (model.times.empty() || (after == model.times.size() && t > model.times.back())) {
      if (model.footer) {
        expected = model.footer->offsetAt(t);
      } else if (!model.times.empty()) {
        expected = model.offsetsFrom.back();
      }
    } else if (after > 0) {
      expected = model.offsetsFrom[after - 1];
    }
    require(offset == expected);
    if (t >= INT32_MIN && t <= INT32_MAX) checkDateTime(t, offset);
  }
  return 0;
}
