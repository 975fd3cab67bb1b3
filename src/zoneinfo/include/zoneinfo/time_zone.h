// The time zone that build dates are written in.
//
// TimeZone is UTC or a zone read from a TZif file. LocalTimeZone settles the process's zone
// from the value of TZ, lazily and at most once, reading no file until it is first asked.
// Nothing here fails: a zone that cannot be loaded, memory refused included, is UTC. Only
// regular files of at most kMaxZoneFileBytes are read; a path that names a device or a FIFO
// is never opened, so TZ can neither hang the tool nor act on what it names.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "pkgpeek/result.h"
#include "zoneinfo/tzif.h"

namespace pkgpeek {

inline constexpr std::int64_t kMaxZoneFileBytes = std::int64_t{10} * 1024 * 1024;

class TimeZone {
 public:
  // UTC.
  TimeZone() = default;
  explicit TimeZone(TzifZone zone) : zone_(std::move(zone)) {}

  bool isUtc() const { return !zone_.has_value(); }
  // Seconds east of UTC at the instant (seconds since 1970-01-01T00:00:00Z).
  std::int64_t offsetAt(std::int64_t unixSeconds) const {
    return zone_ ? zone_->offsetAt(unixSeconds) : 0;
  }

 private:
  std::optional<TzifZone> zone_;
};

// Reads and parses the zone file at path; a failure when it is not a regular file, is larger
// than kMaxZoneFileBytes, cannot be read or held in memory, or is not valid TZif.
pkgpeek::Result<TimeZone> loadTimeZoneFile(const char* path);

inline constexpr std::array<std::string_view, 4> kSystemZoneDirectories = {
    "/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/", "/etc/zoneinfo"};

// Where zone files are looked for. The views must outlive the LocalTimeZone that uses them.
struct ZoneFileSources {
  // The zone when TZ is absent.
  std::string_view localTimeFile = "/etc/localtime";
  // Searched in order for a zone name; the name is joined to each with one "/".
  std::span<const std::string_view> zoneDirectories = kSystemZoneDirectories;
};

// The process's local time zone, chosen by TZ:
//   absent                  -> sources.localTimeFile
//   empty                   -> UTC
//   one leading ":" dropped; then
//   nothing left, or "UTC"  -> UTC, reading no file
//   "/..."                  -> that file
//   anything else           -> a zone name, the first valid file among the zone directories
// and UTC wherever the chosen files yield no valid zone. The value is never read as a POSIX
// rule.
class LocalTimeZone {
 public:
  // tzValue: TZ's value, or nullopt when TZ is absent; it must outlive this object.
  explicit LocalTimeZone(std::optional<std::string_view> tzValue, ZoneFileSources sources = {})
      : tzValue_(tzValue), sources_(sources) {}

  // Settles the zone on the first call; later calls return the same zone.
  const TimeZone& zone();
  bool isSettled() const { return zone_.has_value(); }

 private:
  TimeZone settle() const;

  std::optional<std::string_view> tzValue_;
  ZoneFileSources sources_;
  std::optional<TimeZone> zone_;
};

// The value of the first "TZ=" entry of a NULL-terminated environment array (envp may be
// null), or nullopt when there is none.
std::optional<std::string_view> findTzValue(const char* const* envp);

// The local zone shared by the threads of a process: any number may ask for it at once. It is
// settled on the first call, by whichever thread comes first, and only read after.
class SharedLocalZone {
 public:
  // tzValue: TZ's value, or nullopt when TZ is absent; it must outlive this object.
  explicit SharedLocalZone(std::optional<std::string_view> tzValue, ZoneFileSources sources = {})
      : zone_(tzValue, sources) {}
  SharedLocalZone(const SharedLocalZone&) = delete;
  SharedLocalZone& operator=(const SharedLocalZone&) = delete;

  // The zone, settled on the first call by whichever thread comes first; only read after.
  const TimeZone& zone();
  bool isSettled() const { return settled_.load(std::memory_order_acquire); }

 private:
  LocalTimeZone zone_;
  std::once_flag settleOnce_;
  std::atomic<bool> settled_{false};
};

}  // namespace pkgpeek
