// The metadata document: fifteen fields of a package's header section, as the result document.
//
// Fields come from the header section only; the first entry with a field's tag wins, and a
// missing or NULL entry yields the field's empty value. The build date is written in the local
// time zone, which is settled only if the package holds a build time.
#pragma once

#include <cstdint>
#include <string>

#include "json/json_writer.h"
#include "pkgpeek/result.h"
#include "rpm/package_view.h"
#include "zoneinfo/time_zone.h"

namespace pkgpeek {

// The encoded result document, or the JSON writer's failure.
pkgpeek::Result<std::string> formResultJson(const pkgpeek::rpm::PackageView& packageFile,
                                            LocalTimeZone& localZone);

// The result document and a line feed, encoded into sink as writeJsonLine does: the
// document's length, or the JSON writer's failure, in which case nothing was written.
pkgpeek::Result<std::uint64_t> writeResultJsonLine(const pkgpeek::rpm::PackageView& packageFile,
                                                   LocalTimeZone& localZone, JsonSink& sink);

}  // namespace pkgpeek
