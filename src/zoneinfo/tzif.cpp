#include "zoneinfo/tzif.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "base/byte_cursor.h"
#include "refused_allocation.h"

namespace pkgpeek {
namespace {

using pkgpeek::Failure;
using pkgpeek::Result;

constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'Z', 'i', 'f'};
constexpr std::uint64_t kLocalTimeTypeSize = 6;  // utoff(4, signed) isdst(1) desigidx(1)
// Leap seconds lie at least 28 days apart, less one second for a negative leap second.
constexpr std::int64_t kMinLeapSecondGap = 28 * 86400 - 1;

// header = "TZif" version(1) reserved(15)
//          isutcnt isstdcnt leapcnt timecnt typecnt charcnt   ; big-endian 32-bit counts
struct Header {
  std::uint8_t version = 0;
  std::uint32_t utIndicatorCount = 0;
  std::uint32_t standardIndicatorCount = 0;
  std::uint32_t leapSecondCount = 0;
  std::uint32_t transitionCount = 0;
  std::uint32_t typeCount = 0;
  std::uint32_t designationCount = 0;
};

// data block = transition times (timecnt × timeSize), transition types (timecnt),
//              local time types (typecnt × 6), designations (charcnt),
//              leap-second records (leapcnt × (timeSize + 4)),
//              standard/wall indicators (isstdcnt), UT/local indicators (isutcnt)
struct DataBlock {
  Header header;
  std::uint64_t timeSize = 4;
  std::span<const std::uint8_t> times;
  std::span<const std::uint8_t> types;
  std::span<const std::uint8_t> localTimeTypes;
  std::span<const std::uint8_t> designations;
  std::span<const std::uint8_t> leapSeconds;
  std::span<const std::uint8_t> standardIndicators;
  std::span<const std::uint8_t> utIndicators;
};

Failure malformed(const char* what) {
  return Failure{std::string("malformed TZif data: ") + what};
}

std::int64_t readTime(ByteCursor& cursor, std::uint64_t timeSize) {
  return timeSize == 8 ? cursor.readI64() : cursor.readI32();
}

Result<Header> readHeader(ByteCursor& cursor) {
  const auto magic = cursor.take(kMagic.size());
  Header header;
  header.version = cursor.readU8();
  cursor.skip(15);
  header.utIndicatorCount = cursor.readU32();
  header.standardIndicatorCount = cursor.readU32();
  header.leapSecondCount = cursor.readU32();
  header.transitionCount = cursor.readU32();
  header.typeCount = cursor.readU32();
  header.designationCount = cursor.readU32();
  if (!cursor.ok()) return malformed("truncated header");
  if (!std::ranges::equal(magic, kMagic)) return malformed("no TZif magic");
  if (header.version != '\0' && header.version != '2' && header.version != '3') {
    return malformed("unknown version");
  }
  if (header.typeCount == 0) return malformed("no local time types");
  if (header.designationCount == 0) return malformed("no time zone designations");
  if (header.standardIndicatorCount != 0 && header.standardIndicatorCount != header.typeCount) {
    return malformed("standard/wall indicator count is neither 0 nor the type count");
  }
  if (header.utIndicatorCount != 0 && header.utIndicatorCount != header.typeCount) {
    return malformed("UT/local indicator count is neither 0 nor the type count");
  }
  return header;
}

// Takes the parts of the block; the cursor refuses any part that runs past the bytes present,
// so no count is trusted beyond them.
Result<DataBlock> takeDataBlock(ByteCursor& cursor, const Header& header, std::uint64_t timeSize) {
  DataBlock block;
  block.header = header;
  block.timeSize = timeSize;
  block.times = cursor.take(header.transitionCount * timeSize);
  block.types = cursor.take(header.transitionCount);
  block.localTimeTypes = cursor.take(header.typeCount * kLocalTimeTypeSize);
  block.designations = cursor.take(header.designationCount);
  block.leapSeconds = cursor.take(header.leapSecondCount * (timeSize + 4));
  block.standardIndicators = cursor.take(header.standardIndicatorCount);
  block.utIndicators = cursor.take(header.utIndicatorCount);
  if (!cursor.ok()) return malformed("truncated data block");
  return block;
}

// Transition times strictly ascending, each naming one of the local time types.
const char* transitionViolation(const DataBlock& block) {
  ByteCursor times(block.times);
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < block.types.size(); ++i) {
    const std::int64_t at = readTime(times, block.timeSize);
    if (i > 0 && at <= previous) return "transitions not in strictly ascending order";
    if (block.types[i] >= block.header.typeCount) return "local time type index out of range";
    previous = at;
  }
  return nullptr;
}

// A UT offset whose negation exists, isdst 0 or 1, and a designation index that names a
// NUL-terminated string: below charcnt, in designations that end in NUL.
const char* localTimeTypeViolation(const DataBlock& block) {
  if (block.designations.back() != 0) return "designations not NUL-terminated";
  ByteCursor types(block.localTimeTypes);
  while (types.remaining() > 0) {
    const std::int32_t utOffset = types.readI32();
    const std::uint8_t isDst = types.readU8();
    const std::uint8_t designation = types.readU8();
    if (utOffset == std::numeric_limits<std::int32_t>::min()) return "UT offset of -2^31";
    if (isDst > 1) return "isdst neither 0 nor 1";
    if (designation >= block.designations.size()) return "designation index out of range";
  }
  return nullptr;
}

// Occurrences from the epoch on, each at least kMinLeapSecondGap after the one before;
// corrections that start at 1 or -1 and then change by exactly one.
const char* leapSecondViolation(const DataBlock& block) {
  ByteCursor records(block.leapSeconds);
  std::int64_t previousAt = 0;
  std::int64_t previousCorrection = 0;
  for (bool first = true; records.remaining() > 0; first = false) {
    const std::int64_t at = readTime(records, block.timeSize);
    const std::int64_t correction = records.readI32();
    // previousAt >= 0 here, so the difference cannot overflow once at >= previousAt.
    if (at < previousAt || (!first && at - previousAt < kMinLeapSecondGap)) {
      return "leap seconds before the epoch or out of order";
    }
    const std::int64_t step = correction - previousCorrection;
    if (step != 1 && step != -1) return "leap-second correction out of step";
    previousAt = at;
    previousCorrection = correction;
  }
  return nullptr;
}

// Indicators of 0 or 1, and a UT indicator of 1 only with a standard indicator of 1 (where
// there are no standard indicators, each counts as 0).
const char* indicatorViolation(const DataBlock& block) {
  for (const std::uint8_t standard : block.standardIndicators) {
    if (standard > 1) return "standard/wall indicator neither 0 nor 1";
  }
  for (std::size_t i = 0; i < block.utIndicators.size(); ++i) {
    const std::uint8_t ut = block.utIndicators[i];
    if (ut > 1) return "UT/local indicator neither 0 nor 1";
    const bool standard = i < block.standardIndicators.size() && block.standardIndicators[i] == 1;
    if (ut == 1 && !standard) return "UT indicator without standard indicator";
  }
  return nullptr;
}

// One header and its data block, held to every requirement that RFC 8536 sets for them.
Result<DataBlock> readBlock(ByteCursor& cursor, std::uint64_t timeSize) {
  auto header = readHeader(cursor);
  if (!header) return Failure{std::move(header).error().text};
  auto block = takeDataBlock(cursor, *header, timeSize);
  if (!block) return block;
  const char* violation = transitionViolation(*block);
  if (violation == nullptr) violation = localTimeTypeViolation(*block);
  if (violation == nullptr) violation = leapSecondViolation(*block);
  if (violation == nullptr) violation = indicatorViolation(*block);
  if (violation != nullptr) return malformed(violation);
  return block;
}

// footer = "\n" rule "\n", directly after the version 2+ data block
std::optional<PosixTzRule> footerRule(std::string_view rest) {
  const std::size_t close = rest.find('\n', 1);
  if (rest.empty() || rest[0] != '\n' || close == std::string_view::npos || close == 1) {
    return std::nullopt;
  }
  auto rule = parsePosixTzRule(rest.substr(1, close - 1));
  return rule ? std::optional<PosixTzRule>(*rule) : std::nullopt;
}

}  // namespace

Result<TzifZone> TzifZone::parse(std::string_view bytes) {
  return failOnRefusedAllocation<TzifZone>([bytes] { return parseAllocating(bytes); });
}

Result<TzifZone> TzifZone::parseAllocating(std::string_view bytes) {
  ByteCursor cursor(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  // A version 1 file is its first block; later versions follow it with the 64-bit block,
  // which is the one used, and the footer. Both blocks are checked alike.
  auto block = readBlock(cursor, 4);
  if (!block) return Failure{std::move(block).error().text};
  const bool hasVersion2Block = block->header.version != '\0';
  if (hasVersion2Block) {
    block = readBlock(cursor, 8);
    if (!block) return Failure{std::move(block).error().text};
  }

  const auto typeOffset = [&block](std::size_t index) {
    return static_cast<std::int32_t>(
        readBigEndian32(block->localTimeTypes.data() + index * kLocalTimeTypeSize));
  };
  TzifZone zone;
  zone.initialOffset_ = typeOffset(0);
  zone.transitionTimes_.reserve(block->types.size());
  zone.offsetsFrom_.reserve(block->types.size());
  ByteCursor times(block->times);
  for (const std::uint8_t type : block->types) {
    zone.transitionTimes_.push_back(readTime(times, block->timeSize));
    zone.offsetsFrom_.push_back(typeOffset(type));
  }
  if (hasVersion2Block) zone.footer_ = footerRule(bytes.substr(cursor.offset()));
  return zone;
}

std::int64_t TzifZone::offsetAt(std::int64_t unixSeconds) const {
  if (transitionTimes_.empty()) return footer_ ? footer_->offsetAt(unixSeconds) : initialOffset_;
  const auto after =
      std::upper_bound(transitionTimes_.begin(), transitionTimes_.end(), unixSeconds);
  if (after == transitionTimes_.begin()) return initialOffset_;
  if (after == transitionTimes_.end() && footer_ && unixSeconds > transitionTimes_.back()) {
    return footer_->offsetAt(unixSeconds);
  }
  return offsetsFrom_[static_cast<std::size_t>(after - transitionTimes_.begin()) - 1];
}

}  // namespace pkgpeek
