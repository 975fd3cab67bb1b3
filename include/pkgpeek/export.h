// Marks the declarations that the reader library exports.
//
// The library is compiled with hidden symbol visibility, so a shared build exports exactly
// the declarations marked here; in a static build the mark changes nothing.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define PKGPEEK_RPM_EXPORT __attribute__((visibility("default")))
#else
#define PKGPEEK_RPM_EXPORT
#endif
