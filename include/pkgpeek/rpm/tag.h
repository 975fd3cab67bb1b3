// Names for the standard tags of a package's header section.
//
// A tag is the number that says what an index entry holds. Entries may carry any 32-bit
// number, so Tag is an enumeration over the whole range: the named values below are the
// standard ones this library knows, and any other number is a valid Tag too (Tag{5000}).
#pragma once

#include <cstdint>

namespace pkgpeek::rpm {

enum class Tag : std::uint32_t {
  // Regions and translations of the header structure itself.
  kHeaderSignatures = 62,  // the signature section's region trailer
  kHeaderImmutable = 63,   // the header section's region trailer
  kHeaderI18nTable = 100,  // the locales of I18NSTRING entries, in their order

  // The signature section's sizes, digests and signatures (none of them is verified). Some
  // share their numbers with header-section tags: a switch over tags of one section uses
  // that section's names.
  kDsaHeader = 267,
  kRsaHeader = 268,
  kSha1Header = 269,
  kSha256Header = 273,
  kSignatureSize = 1000,         // header section and payload, in bytes
  kSignaturePgp = 1002,          // header section and payload
  kSignatureMd5 = 1004,          // header section and payload
  kSignatureGpg = 1005,          // header section and payload
  kSignaturePayloadSize = 1007,  // the uncompressed payload, in bytes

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

}  // namespace pkgpeek::rpm
