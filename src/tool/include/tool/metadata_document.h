// The metadata document: fifteen fields of a package's header section, as the result document.
//
// The fields and their rules are the reader's metadata (pkgpeek/rpm/metadata.h). The build
// date is written in the local time zone, which is settled here, while the fields are
// gathered, and only if the package holds a build time; writing the document reads nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "json/json_writer.h"
#include "pkgpeek/result.h"
#include "pkgpeek/rpm/metadata.h"
#include "pkgpeek/rpm/package.h"
#include "tool/date_time.h"
#include "zoneinfo/time_zone.h"

namespace pkgpeek {

// The encoded result document, or the JSON writer's failure.
pkgpeek::Result<std::string> formResultJson(const pkgpeek::rpm::Package& packageFile,
                                            LocalTimeZone& localZone);

// Writes the result document of metadata already read, and a line feed, into sink as
// writeJsonLine does: the document's length, or the JSON writer's failure, in which case
// nothing was written. builtAt is the build date in the zone it is to be written in.
// extraMembers follow "error" and "result" in the envelope; their keys must differ from those
// two and from each other.
pkgpeek::Result<std::uint64_t> writeResultJsonLine(const pkgpeek::rpm::Metadata& metadata,
                                                   const DateTime& builtAt,
                                                   std::span<const JsonMember> extraMembers,
                                                   JsonSink& sink);

}  // namespace pkgpeek
