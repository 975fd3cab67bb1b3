// A date-time: an instant in whole seconds and the offset from UTC it is written at.
//
// Its JSON text is the RFC 3339 form "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "±HH:MM", in
// quotes. A DateTime is a plain value: whoever makes one has settled its offset already, so
// writing it reads nothing. Writing refuses a year outside 0..9999 and an offset of a day or
// more; the refusal is a failure value, never an exception.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "pkgpeek/result.h"

namespace pkgpeek {

// The quoted text for the instant shifted by offsetSeconds (seconds east of UTC, the seconds
// of which move the clock but are not shown), or the reason it cannot be written, as
// "DateTime.marshalJson: <reason>".
pkgpeek::Result<std::string> formatDateTime(std::int64_t unixSeconds, std::int64_t offsetSeconds);

class DateTime final : public JsonMarshaler {
 public:
  // 0001-01-01T00:00:00Z, the build date of a package that holds none.
  static DateTime zero();
  // The instant, written at offsetSeconds east of UTC (an offset of 0 is written "Z").
  static DateTime at(std::int64_t unixSeconds, std::int64_t offsetSeconds);

  std::int64_t unixSeconds() const { return unixSeconds_; }
  std::int64_t offsetSeconds() const { return offsetSeconds_; }

  std::string_view typeName() const override { return "DateTime"; }
  pkgpeek::Result<std::string> marshalJson() const override;

 private:
  DateTime(std::int64_t unixSeconds, std::int64_t offsetSeconds)
      : unixSeconds_(unixSeconds), offsetSeconds_(offsetSeconds) {}

  std::int64_t unixSeconds_;
  std::int64_t offsetSeconds_;
};

}  // namespace pkgpeek
