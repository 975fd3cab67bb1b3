// A package's descriptive metadata, by the rules of the pkgpeek tool.
//
// readMetadata takes fifteen fields (name, version, ..., description) from the header
// section exactly as the tool prints them, so a program gets the tool's answer without
// running it, plus two that the tool does not print (the epoch and the installed size of
// packages over 4 GiB). The rules, for each field's tag:
//   - Only the header section is searched, and only the first entry with the tag counts; an
//     entry of data type NULL counts as missing (also when a later entry has the tag).
//   - A missing entry is no failure: it yields the field's empty value ("", 0 or absent).
//   - Text fields take the first string of a string entry: "" for any other data type or a
//     count of 0.
//   - group takes every string of a string entry: absent for a missing entry or another data
//     type; a count of 0 is an empty list, which is not the same.
//   - summary and description are every string of a string entry joined with "\n" between
//     neighbours (a package may hold one per locale).
//   - size is the first value of a CHAR, INT8, INT16, INT32 or INT64 entry, sign-extended to
//     64 bits and read as unsigned: INT32 -1 is 18446744073709551615. 0 for other types.
//   - buildTime (and epoch) is the first value of an INT32 entry; absent otherwise.
// The values borrow from the package: keep the Package alive while they are used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkgpeek/export.h"
#include "pkgpeek/rpm/package.h"
#include "pkgpeek/rpm/tag.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

// Strings that read as one text, joined with "\n" between neighbours.
struct PKGPEEK_RPM_EXPORT JoinedText {
  StringRange parts;

  // The joined text; "" when there are no parts.
  std::string joined() const;
};

// The metadata of one package. Each of the first fifteen members comes from the tag named
// beside it, by the rule of its type (see the top of this file); texts are "" and numbers 0
// when the package lacks them.
struct Metadata {
  std::string_view name;          // Tag::kName
  std::string_view version;       // Tag::kVersion
  std::string_view release;       // Tag::kRelease
  std::string_view architecture;  // Tag::kArch
  // Tag::kGroup: every string (one per locale in packages built with translations); absent
  // when there is no string entry, which the tool prints as null.
  std::optional<StringRange> group;
  std::uint64_t size = 0;      // Tag::kSize, the installed size in bytes
  std::string_view license;    // Tag::kLicense
  std::string_view sourceRpm;  // Tag::kSourceRpm, the source package's file name
  // Tag::kBuildTime, in seconds since 1970-01-01T00:00:00Z; absent without an INT32 value.
  std::optional<std::int32_t> buildTime;
  std::string_view buildHost;  // Tag::kBuildHost
  std::string_view packager;   // Tag::kPackager
  std::string_view vendor;     // Tag::kVendor
  std::string_view url;        // Tag::kUrl
  JoinedText summary;          // Tag::kSummary
  JoinedText description;      // Tag::kDescription

  // Not printed by the tool. Tag::kEpoch, absent when the package has none (which differs
  // from an epoch of 0 when versions are compared); the rule of buildTime.
  std::optional<std::int32_t> epoch;
  // The installed size: size when the package has that entry, otherwise the first value of
  // the 64-bit size entry (Tag::kLongSize, which packages of 4 GiB or more carry instead) by
  // the same rule; 0 when it has neither.
  std::uint64_t installedSize = 0;
};

// The metadata of the package's header section, in one walk over its index, by the rules
// above. Cannot fail: every package that opened has an answer.
PKGPEEK_RPM_EXPORT Metadata readMetadata(const Package& package);

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
