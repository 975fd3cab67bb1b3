// The metadata document: fifteen fields of a package's header section, as the result document.
//
// The fields and their rules are the reader's metadata (pkgpeek/rpm/metadata.h). The build
// date is written in the local time zone, which is settled here, while the fields are
// gathered, and only if the package holds a build time; writing the document reads nothing.
#pragma once

#include <cstdint>
#include <string>

#include "json/json_writer.h"
#include "pkgpeek/result.h"
#include "pkgpeek/rpm/package.h"
#include "zoneinfo/time_zone.h"

namespace pkgpeek {

// The encoded result document, or the JSON writer's failure.
pkgpeek::Result<std::string> formResultJson(const pkgpeek::rpm::Package& packageFile,
                                            LocalTimeZone& localZone);

// The result document and a line feed, encoded into sink as writeJsonLine does: the
// document's length, or the JSON writer's failure, in which case nothing was written.
pkgpeek::Result<std::uint64_t> writeResultJsonLine(const pkgpeek::rpm::Package& packageFile,
                                                   LocalTimeZone& localZone, JsonSink& sink);

}  // namespace pkgpeek
