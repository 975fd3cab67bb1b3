// What the Python module needs of one opened package, made without the interpreter's lock.
//
// A PackageRecord is the package, its metadata by the reader's rules and its build date as
// the tool writes it in the local zone; the module turns it into Python objects afterwards,
// so that everything that touches the file or the zone runs while other Python threads go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check/package_check.h"
#include "pkgpeek/result.h"
#include "pkgpeek/rpm/error.h"
#include "pkgpeek/rpm/metadata.h"
#include "pkgpeek/rpm/package.h"
#include "pkgpeek/rpm/reader.h"
#include "zoneinfo/time_zone.h"

namespace pkgpeek::python {

// The integrity facts of a package, for check=True, and each signature's creation time as the
// tool writes it (or the failure that would make the tool's line an error document).
struct CheckRecord {
  check::PackageCheck facts;
  // Of facts.signature, when its packet was parsed.
  std::optional<Result<std::string>> created;
  // Of each of facts.signatures, in their order, where its packet was parsed.
  std::vector<std::optional<Result<std::string>>> signaturesCreated;
  // For a package of a repository: the fields on which its index and the header disagree.
  std::optional<std::vector<std::string_view>> repository;
};

struct PackageRecord {
  rpm::Package package;
  // Views into package, which keeps them valid across moves.
  rpm::Metadata metadata;
  // The build date's text without quotes ("2026-12-15T07:23:22+09:00"), or the text of the
  // failure that makes the tool print "Could not convert data to JSON: <text>" instead.
  Result<std::string> buildDate;
  // With check=True only.
  std::optional<CheckRecord> check;
};

// The largest buffer that a thread calling openPackageFile keeps between opens (its Reader's
// keepFreedBytes): headers of up to about this size are read into reused memory.
inline constexpr std::size_t kKeptBufferBytes = std::size_t{16} << 20;

// Opens the package file at path with rpm::openPackage's answer and texts, reading ahead
// through this thread's Reader: one read request for most regular files, one request per part for a
// named pipe or a device. Several threads may call it at once; each keeps the memory of its
// last large header for its next. interruption decides whether a signal ends a wait (for a
// named pipe's writer, or its bytes) with the failure EINTR.
Result<rpm::Package, rpm::Error> openPackageFile(const std::string& path,
                                                 rpm::Interruption& interruption);

// The record of a package that opened; the zone is settled when the package has a build time
// (or, with check, a signature's creation time).
PackageRecord makeRecord(rpm::Package package, SharedLocalZone& localZone, bool check = false);

// How many zones currentLocalZone keeps for the values of TZ seen last.
inline constexpr std::size_t kKeptZones = 8;

// The zone that TZ names now. The zones of the last kKeptZones values of TZ are kept, so that
// a program going back and forth between a few values settles each once; an older zone lives
// on only while a holder of it (a read, a scan) does. Reads the environment; call it with the
// interpreter's lock held, so that it does not race with os.environ's changes.
std::shared_ptr<SharedLocalZone> currentLocalZone();

}  // namespace pkgpeek::python
