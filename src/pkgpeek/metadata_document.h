// The metadata document: fifteen fields of a package's header section, as the result document.
//
// Fields come from the header section only; the first entry with a field's tag wins, and a
// missing or NULL entry yields the field's empty value. The build date is written in the local
// time zone, which is settled only if the package holds a build time.
#pragma once

#include <string>

#include "package_reader/package_view.h"
#include "package_reader/result.h"
#include "pkgpeek/time_zone.h"

namespace pkgpeek {

// The encoded result document, or the JSON writer's failure.
package_reader::Result<std::string> formResultJson(const package_reader::PackageView& packageFile,
                                                   LocalTimeZone& localZone);

}  // namespace pkgpeek
