#include "zoneinfo/tzif.h"

#include <algorithm>
#include <string>

namespace pkgpeek {
namespace {

using pkgpeek::Failure;
using pkgpeek::Result;

// header = "TZif" version(1) reserved(15)
//          isutcnt isstdcnt leapcnt timecnt typecnt charcnt   ; big-endian 32-bit counts
constexpr std::size_t kHeaderSize = 44;
constexpr std::size_t kLocalTimeTypeSize = 6;  // utoff(4, signed) isdst(1) desigidx(1)

struct Counts {
  std::uint64_t isUt = 0;
  std::uint64_t isStd = 0;
  std::uint64_t leap = 0;
  std::uint64_t time = 0;
  std::uint64_t type = 0;
  std::uint64_t chars = 0;
};

std::uint32_t readUint32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::int64_t readInt64(const unsigned char* p) {
  return static_cast<std::int64_t>((std::uint64_t{readUint32(p)} << 32) | readUint32(p + 4));
}

Failure malformed(const char* what) {
  return Failure{std::string("malformed TZif data: ") + what};
}

Result<Counts> readHeader(std::string_view bytes, std::size_t at) {
  if (bytes.size() - at < kHeaderSize) return malformed("truncated header");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  if (bytes.substr(at, 4) != "TZif") return malformed("no TZif magic");
  Counts counts;
  counts.isUt = readUint32(p + 20);
  counts.isStd = readUint32(p + 24);
  counts.leap = readUint32(p + 28);
  counts.time = readUint32(p + 32);
  counts.type = readUint32(p + 36);
  counts.chars = readUint32(p + 40);
  if (counts.type == 0) return malformed("no local time types");
  return counts;
}

// data block = transition times (timecnt × timeSize), transition types (timecnt),
//              local time types (typecnt × 6), designations (charcnt),
//              leap records (leapcnt × (timeSize + 4)), std/wall flags (isstdcnt),
//              UT/local flags (isutcnt)
// Every count is below 2^32, so the sum cannot overflow 64 bits.
std::uint64_t blockSize(const Counts& counts, std::uint64_t timeSize) {
  return counts.time * (timeSize + 1) + counts.type * kLocalTimeTypeSize + counts.chars +
         counts.leap * (timeSize + 4) + counts.isStd + counts.isUt;
}

}  // namespace

Result<TzifZone> TzifZone::parse(std::string_view bytes) {
  if (bytes.size() < kHeaderSize) return malformed("truncated header");
  const char version = bytes[4];
  if (version != '\0' && version != '2' && version != '3') return malformed("unknown version");

  auto counts = readHeader(bytes, 0);
  if (!counts) return Failure{std::move(counts).error()};
  std::uint64_t timeSize = 4;
  std::size_t blockStart = kHeaderSize;
  if (version != '\0') {
    const std::uint64_t firstBlock = blockSize(*counts, 4);
    if (firstBlock > bytes.size() - kHeaderSize) return malformed("truncated version 1 block");
    const std::size_t secondHeader = kHeaderSize + static_cast<std::size_t>(firstBlock);
    counts = readHeader(bytes, secondHeader);
    if (!counts) return Failure{std::move(counts).error()};
    timeSize = 8;
    blockStart = secondHeader + kHeaderSize;
  }
  const std::uint64_t size = blockSize(*counts, timeSize);
  if (size > bytes.size() - blockStart) return malformed("truncated data block");

  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data() + blockStart);
  const auto timeCount = static_cast<std::size_t>(counts->time);
  const unsigned char* types = data + timeCount * timeSize;
  const unsigned char* localTimeTypes = types + timeCount;
  const auto typeOffset = [localTimeTypes](std::size_t index) {
    return static_cast<std::int32_t>(readUint32(localTimeTypes + index * kLocalTimeTypeSize));
  };

  TzifZone zone;
  zone.initialOffset_ = typeOffset(0);
  zone.transitionTimes_.reserve(timeCount);
  zone.offsetsFrom_.reserve(timeCount);
  for (std::size_t i = 0; i < timeCount; ++i) {
    const unsigned char* time = data + i * timeSize;
    const std::int64_t at =
        timeSize == 8 ? readInt64(time) : static_cast<std::int32_t>(readUint32(time));
    if (!zone.transitionTimes_.empty() && at < zone.transitionTimes_.back()) {
      return malformed("transitions out of order");
    }
    if (types[i] >= counts->type) return malformed("local time type index out of range");
    zone.transitionTimes_.push_back(at);
    zone.offsetsFrom_.push_back(typeOffset(types[i]));
  }

  // footer = "\n" rule "\n", directly after the version 2+ data block
  if (version != '\0') {
    const std::string_view rest = bytes.substr(blockStart + static_cast<std::size_t>(size));
    const std::size_t close = rest.find('\n', 1);
    if (!rest.empty() && rest[0] == '\n' && close != std::string_view::npos && close > 1) {
      if (auto rule = parsePosixTzRule(rest.substr(1, close - 1))) zone.footer_ = *rule;
    }
  }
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
