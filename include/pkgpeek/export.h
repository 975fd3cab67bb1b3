// Marks the declarations that the reader library and the database library export.
//
// The library is compiled with hidden symbol visibility, so a shared build exports exactly
// the declarations marked here; in a static build the marks change nothing. A class marked
// for export exports every member, nested classes included, so its private members that
// only the library calls are marked hidden again: they stay out of the ABI and may change.
//
// The API lives in the inline namespace pkgpeek::v0 (pkgpeek::rpm::Package is
// pkgpeek::v0::rpm::Package), so the ABI version is part of every symbol: a program built
// against one version fails to link against another instead of misreading its objects. The
// library's headers, private ones included, open their namespaces inside "inline namespace v0"
// (spelled out, also in the sources that define them: clang 14 opens a new namespace for
// "namespace pkgpeek::rpm" rather than extend the one in v0, and clang-format 14 cannot keep
// the comment of a nested inline namespace).
#pragma once

// The headers use C++20 throughout (std::span, nested inline namespaces); an older standard
// would fail later with errors that do not say why.
#if defined(_MSVC_LANG) ? _MSVC_LANG < 202002L : __cplusplus < 202002L
#error "pkgpeek's headers need C++20 or later (for example -std=c++20)"
#endif

#if defined(__GNUC__) || defined(__clang__)
#define PKGPEEK_RPM_EXPORT __attribute__((visibility("default")))
#define PKGPEEK_RPM_HIDDEN __attribute__((visibility("hidden")))
#define PKGPEEK_RPMDB_EXPORT __attribute__((visibility("default")))
#define PKGPEEK_RPMDB_HIDDEN __attribute__((visibility("hidden")))
#else
#define PKGPEEK_RPM_EXPORT
#define PKGPEEK_RPM_HIDDEN
#define PKGPEEK_RPMDB_EXPORT
#define PKGPEEK_RPMDB_HIDDEN
#endif
