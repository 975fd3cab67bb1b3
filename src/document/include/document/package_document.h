// pkgpeek's document for one package path, for the tool and for programs that print many.
//
// writePackageDocumentLine writes exactly the line that `pkgpeek PATH` prints: the result
// document, or the error document of the first failure, and a line feed. The result document
// is {"error":null,"result":{...}} with the fifteen fields of the reader's metadata
// (pkgpeek/rpm/metadata.h) under the tool's keys; the build date is written in the local time
// zone as a date-time (document/date_time.h), and one that cannot be written makes the error
// document "Could not convert data to JSON: ..." instead. Extra members may be
// added to the envelope; the JSON writer puts them among "error" and "result" in byte order of
// the keys, so that deleting them gives pkgpeek's bytes again. The line reaches the sink as
// the writer hands it over: in one piece up to kJsonPieceSize, in pieces beyond.
//
// The local time zone (zoneinfo's SharedLocalZone) is shared by every document of a process.
// It is settled at most once, by the first package that holds a build time; a package without
// one reads no zone file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "json/json_value.h"
#include "json/json_writer.h"
#include "pkgpeek/result.h"
#include "pkgpeek/rpm/package.h"
#include "zoneinfo/time_zone.h"

namespace pkgpeek {

enum class DocumentKind { kResult, kError };

// Begins the message of a document that cannot be encoded, and what pkgpeek prints when not
// even the error document can be.
inline constexpr std::string_view kConvertFailurePrefix = "Could not convert data to JSON: ";

// Writes the line for pathToRpmStr, with extraMembers in the envelope, into sink. Returns which
// kind of document it is. Fails, writing nothing, when an extra member's key is "error",
// "result" or another extra member's, and when the error document itself cannot be written
// (with the writer's text, which pkgpeek prints after "Could not convert data to JSON: "):
// only a sink that refuses the writer its buffer (JsonSink::lendBuffer) makes it so.
Result<DocumentKind> writePackageDocumentLine(std::string_view pathToRpmStr,
                                              SharedLocalZone& localZone,
                                              std::span<const JsonMember> extraMembers,
                                              JsonSink& sink);

// Members that a caller forms from an opened package, for its result document alone (an error
// document never has them): pkgpeek-scan's "check", say.
class ResultMembers {
 public:
  virtual ~ResultMembers() = default;
  // The members for package's result document, valid until the line is written; their keys
  // differ from the envelope's and the extra members' (a clash fails the write, as above).
  // localZone is the document's zone, for date-times written as the build date is.
  virtual std::span<const JsonMember> membersFor(const rpm::Package& package,
                                                 SharedLocalZone& localZone) = 0;
};

// What a result document holds beyond pkgpeek's envelope and fifteen members; by default
// nothing, so that the document is pkgpeek's.
struct ResultOptions {
  // "epoch" in the result: the package's epoch (Metadata::epoch) as an integer, null when it
  // has none.
  bool epoch = false;
  // Members of the envelope formed from the package (pkgpeek-scan's "check"). A result
  // document that cannot be written gives the error document without them.
  ResultMembers* members = nullptr;
};

// The same line for the outcome of an open the caller made itself (with a Reader, say): the
// package's result document, with the members that options add, or the error document of
// the open's failure; fails as above.
Result<DocumentKind> writeOpenedPackageDocumentLine(
    const Result<rpm::Package, rpm::Error>& packageFile, SharedLocalZone& localZone,
    std::span<const JsonMember> extraMembers, JsonSink& sink, const ResultOptions& options = {});

// The error document for errorMessage, with extraMembers, and a line feed; fails as above.
Result<DocumentKind> writeErrorDocumentLine(std::string_view errorMessage,
                                            std::span<const JsonMember> extraMembers,
                                            JsonSink& sink);

}  // namespace pkgpeek
