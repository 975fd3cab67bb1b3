// Names for the standard tags of a package's two header structures.
//
// A tag is the number that says what an index entry holds. Entries may carry any 32-bit
// number, so Tag and SignatureTag are enumerations over the whole range: the named values
// below are the standard ones this library knows, and any other number is a valid tag too
// (Tag{5000}). The two sections number their tags independently (the signature section's
// size and the header section's name are both 1000), so each has its own enumeration.
#pragma once

#include <cstdint>

#include "pkgpeek/export.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

// The tags of the signature section: sizes, digests and signatures (none of them is
// verified).
enum class SignatureTag : std::uint32_t {
  kHeaderSignatures = 62,  // the signature section's region trailer
  kDsaHeader = 267,
  kRsaHeader = 268,
  kSha1Header = 269,
  kSha256Header = 273,
  kSize = 1000,         // header section and payload, in bytes
  kPgp = 1002,          // header section and payload
  kMd5 = 1004,          // header section and payload
  kGpg = 1005,          // header section and payload
  kPayloadSize = 1007,  // the uncompressed payload, in bytes
};

// The tags of the header section.
enum class Tag : std::uint32_t {
  // Regions and translations of the header structure itself.
  kHeaderImmutable = 63,   // the header section's region trailer
  kHeaderI18nTable = 100,  // the locales of I18NSTRING entries, in their order

  // What the package is.
  kName = 1000,
  kVersion = 1001,
  kRelease = 1002,
  kEpoch = 1003,
  kSummary = 1004,      // I18NSTRING, one string per locale
  kDescription = 1005,  // I18NSTRING, one string per locale
  kBuildTime = 1006,    // INT32, seconds since 1970-01-01T00:00:00Z
  kBuildHost = 1007,
  kSize = 1009,  // INT32, the installed size in bytes
  kDistribution = 1010,
  kVendor = 1011,
  kLicense = 1014,
  kPackager = 1015,
  kGroup = 1016,  // I18NSTRING, one string per locale
  kUrl = 1020,
  kOs = 1021,
  kArch = 1022,

  // The files it installs.
  kFileSizes = 1028,
  kFileModes = 1030,
  kFileMtimes = 1034,
  kFileDigests = 1035,
  kFileLinkTos = 1036,
  kFileFlags = 1037,
  kFileUserName = 1039,
  kFileGroupName = 1040,
  kSourceRpm = 1044,  // the name of the source package it was built from
  kArchiveSize = 1046,
  kDirIndexes = 1116,
  kBaseNames = 1117,
  kDirNames = 1118,

  // Its dependencies and change log.
  kProvideName = 1047,
  kRequireName = 1049,
  kChangelogTime = 1080,
  kChangelogName = 1081,
  kChangelogText = 1082,

  // The payload's form.
  kPayloadFormat = 1124,
  kPayloadCompressor = 1125,
  kPayloadFlags = 1126,

  kLongSize = 5009,  // INT64, the installed size of packages of 4 GiB or more
};

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
