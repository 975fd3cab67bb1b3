// A date-time: an instant in whole seconds and the zone it is written in.
//
// Its JSON text is the RFC 3339 form "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "±HH:MM", in
// quotes. The local zone is settled only when the text is first made, so a document without a
// date-time reads no zone file. Writing refuses a year outside 0..9999 and an offset of a day
// or more; the refusal is a failure value, never an exception.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkgpeek/result.h"
#include "json/json_value.h"
#include "zoneinfo/time_zone.h"

namespace pkgpeek {

// The quoted text for the instant shifted by offsetSeconds (seconds east of UTC, the seconds
// of which move the clock but are not shown), or the reason it cannot be written, as
// "DateTime.marshalJson: <reason>".
pkgpeek::Result<std::string> formatDateTime(std::int64_t unixSeconds,
                                                   std::int64_t offsetSeconds);

class DateTime final : public JsonMarshaler {
 public:
  // 0001-01-01T00:00:00Z, the build date of a package that holds none.
  static DateTime zero();
  // The instant, written in the local zone; zone must outlive the DateTime.
  static DateTime inLocalZone(std::int64_t unixSeconds, LocalTimeZone& zone);

  std::int64_t unixSeconds() const { return unixSeconds_; }

  std::string_view typeName() const override { return "DateTime"; }
  pkgpeek::Result<std::string> marshalJson() const override;

 private:
  DateTime(std::int64_t unixSeconds, LocalTimeZone* zone)
      : unixSeconds_(unixSeconds), zone_(zone) {}

  std::int64_t unixSeconds_;
  LocalTimeZone* zone_;  // null: UTC
};

}  // namespace pkgpeek
