// What the Python module needs of one opened package, made without the interpreter's lock.
//
// A PackageRecord is the package, its metadata by the reader's rules and its build date as
// the tool writes it in the local zone; the module turns it into Python objects afterwards,
// so that everything that touches the file or the zone runs while other Python threads go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "pkgpeek/result.h"
#include "pkgpeek/rpm/error.h"
#include "pkgpeek/rpm/metadata.h"
#include "pkgpeek/rpm/package.h"
#include "zoneinfo/time_zone.h"

namespace pkgpeek::python {

struct PackageRecord {
  rpm::Package package;
  // Views into package, which keeps them valid across moves.
  rpm::Metadata metadata;
  // The build date's text without quotes ("2026-12-15T07:23:22+09:00"), or the text of the
  // failure that makes the tool print "Could not convert data to JSON: <text>" instead.
  Result<std::string> buildDate;
};

// This thread's memory to read packages ahead into, reused from open to open, as large as an
// engine worker's (batch::kReadAheadBytes): one read request for most regular files.
std::span<std::uint8_t> readAheadBuffer();

// The largest buffer that a thread calling openPackageFile keeps between opens
// (rpm::keepFreedBuffers): headers of up to about this size are read into reused memory.
inline constexpr std::size_t kKeptBufferBytes = std::size_t{16} << 20;

// Opens the package file at path with rpm::openPackage's answer and texts, reading ahead into
// readAheadBuffer(): one read request for most regular files, one request per part for a
// named pipe or a device. Several threads may call it at once; each keeps the memory of its
// last large header for its next.
Result<rpm::Package, rpm::Error> openPackageFile(const std::string& path);

// The record of a package that opened; the zone is settled when the package has a build time.
PackageRecord makeRecord(rpm::Package package, SharedLocalZone& localZone);

// The zone that TZ names now: one SharedLocalZone per value of TZ seen in the process, kept
// for the life of the process and never destroyed (threads of scans that were let go may
// still use theirs while the process exits). Reads the
// environment; call it with the interpreter's lock held, so that it does not race with
// os.environ's changes.
SharedLocalZone& currentLocalZone();

}  // namespace pkgpeek::python
