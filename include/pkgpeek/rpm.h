// The pkgpeek RPM reader library: opening a package (pkgpeek/rpm/package.h), a Reader for
// many opens and the extent of a header (pkgpeek/rpm/reader.h), its metadata by the pkgpeek
// tool's rules (pkgpeek/rpm/metadata.h), errors, tag names and the version of these headers
// (pkgpeek/version.h).
#pragma once

#include "pkgpeek/result.h"
#include "pkgpeek/rpm/error.h"
#include "pkgpeek/rpm/metadata.h"
#include "pkgpeek/rpm/package.h"
#include "pkgpeek/rpm/reader.h"
#include "pkgpeek/rpm/tag.h"
#include "pkgpeek/version.h"
