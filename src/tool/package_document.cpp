/*
 * Turns a package path, or a package already opened, into one JSON document line on a sink. A path
 * is opened first, then its metadata is read and written as the result document; a failure to
 * open, read by the same function, or to encode the result becomes an error document instead.
 * Extra envelope members are checked for clashes before anything is written. The returned kind
 * tells which document was written, while a Failure means that neither was completed. Calls share
 * only the local zone, which the first package with a build time settles.
 */
#include "tool/package_document.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "pkgpeek/rpm/metadata.h"
#include "pkgpeek/rpm/package.h"
#include "tool/date_time.h"
#include "tool/metadata_document.h"

namespace pkgpeek {
namespace {

// Refuses extra members that would clash with the envelope's or with each other. Few are
// given, so each is compared with those before it.
Status checkExtraMembers(std::span<const JsonMember> extraMembers) {
  for (std::size_t i = 0; i < extraMembers.size(); ++i) {
    const std::string_view key = extraMembers[i].key;
    // For i = 0 the searched range is empty. With keys "a", "b", "a" the clash is found at i = 2,
    // where the range holds the first two.
    const bool clash =
        key == "error" || key == "result" ||
        std::any_of(extraMembers.begin(), extraMembers.begin() + static_cast<std::ptrdiff_t>(i),
                    [&](const JsonMember& earlier) { return earlier.key == key; });
    if (clash) return Failure{"two members of the envelope are named \"" + std::string(key) + "\""};
  }
  return {};
}

// The error document and its line feed, the extra members already checked.
Result<DocumentKind> writeErrorLine(std::string_view errorMessage,
                                    std::span<const JsonMember> extraMembers, JsonSink& sink,
                                    ErrorDocumentWriter writeErrorDocument) {
  std::vector<JsonMember> members = {
      {"result", JsonValue::null()},
      {"error", JsonValue::text(errorMessage)},
  };
  members.insert(members.end(), extraMembers.begin(), extraMembers.end());
  auto written = writeErrorDocument(JsonValue::object(members), sink, kJsonPieceSize);
  // Nothing is left to fall back on here, so the writer's text goes to the caller as a Failure.
  if (!written) return Failure{std::move(written).error().text};
  return DocumentKind::kError;
}

// The build time in the local zone, which is settled now; the zero date-time without one.
DateTime buildDate(const std::optional<std::int32_t>& buildTime, SharedLocalZone& localZone) {
  // Returning before localZone is touched keeps the zone unsettled for a package without a build
  // time.
  if (!buildTime) return DateTime::zero();
  return DateTime::at(*buildTime, localZone.zone().offsetAt(*buildTime));
}

}  // namespace

const TimeZone& SharedLocalZone::zone() {
  // Threads arriving during the first call wait here until it ends, so the read below finds a
  // settled zone. The flag is stored last, with release order, so that a caller who sees
  // isSettled() return true also sees the settled zone.
  std::call_once(settleOnce_, [this] {
    zone_.zone();
    settled_.store(true, std::memory_order_release);
  });
  return zone_.zone();
}

Result<DocumentKind> writeErrorDocumentLine(std::string_view errorMessage,
                                            std::span<const JsonMember> extraMembers,
                                            JsonSink& sink,
                                            ErrorDocumentWriter writeErrorDocument) {
  if (auto checked = checkExtraMembers(extraMembers); !checked) {
    return Failure{std::move(checked).error().text};
  }
  return writeErrorLine(errorMessage, extraMembers, sink, writeErrorDocument);
}

Result<DocumentKind> writePackageDocumentLine(std::string_view pathToRpmStr,
                                              SharedLocalZone& localZone,
                                              std::span<const JsonMember> extraMembers,
                                              JsonSink& sink,
                                              ErrorDocumentWriter writeErrorDocument,
                                              rpm::MemoryGate* memoryGate) {
  if (pathToRpmStr.empty()) {
    return writeErrorDocumentLine("Path cannot be empty!", extraMembers, sink, writeErrorDocument);
  }
  // The package is opened while the arguments are evaluated, hence before the extra members are
  // checked. A null memoryGate selects the overload without a gate.
  return writeOpenedPackageDocumentLine(memoryGate != nullptr
                                            ? rpm::openPackage(pathToRpmStr, *memoryGate)
                                            : rpm::openPackage(pathToRpmStr),
                                        localZone, extraMembers, sink, writeErrorDocument);
}

Result<DocumentKind> writeOpenedPackageDocumentLine(Result<rpm::Package, rpm::Error> packageFile,
                                                    SharedLocalZone& localZone,
                                                    std::span<const JsonMember> extraMembers,
                                                    JsonSink& sink,
                                                    ErrorDocumentWriter writeErrorDocument) {
  // A clash is returned as a Failure and not as an error document, because that document would
  // carry the same clashing members.
  if (auto checked = checkExtraMembers(extraMembers); !checked) {
    return Failure{std::move(checked).error().text};
  }
  const auto writeError = [&](std::string_view message) {
    return writeErrorLine(message, extraMembers, sink, writeErrorDocument);
  };
  if (!packageFile) {
    return writeError("Could not open package file: " + std::move(packageFile).error().text);
  }
  const rpm::Metadata metadata = rpm::readMetadata(*packageFile);
  auto written =
      writeResultJsonLine(metadata, buildDate(metadata.buildTime, localZone), extraMembers, sink);
  // Writing a second document is possible only because writeResultJsonLine leaves the sink
  // untouched when it fails; otherwise the error document would follow a partial result.
  if (!written)
    return writeError(std::string(kConvertFailurePrefix) + std::move(written).error().text);
  return DocumentKind::kResult;
}

}  // namespace pkgpeek
