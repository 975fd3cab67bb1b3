/*
 * Turns the outcome of opening a package into one JSON line, either a result document or an error
 * document. The public functions check the envelope's keys first, then read the metadata, build a
 * tree of JsonValue views over it and hand the tree to the JSON writer. The tree owns no text, so
 * the locals it points into have to live until the writer returns. A result that cannot be encoded
 * is replaced by an error document, which works because a failed write has handed the sink
 * nothing.
 */
#include "document/package_document.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/input_texts.h"
#include "document/date_time.h"
#include "pkgpeek/rpm/metadata.h"
#include "pkgpeek/rpm/package.h"

namespace pkgpeek {
namespace {

// Refuses extra members that would clash with the envelope's or with each other. Few are
// given, so each is compared with those before it.
Result<void> checkExtraMembers(std::span<const JsonMember> extraMembers) {
  for (std::size_t i = 0; i < extraMembers.size(); ++i) {
    const std::string_view key = extraMembers[i].key;
    // For the keys "check", "host", "check" the third one finds the first among its predecessors
    // and is refused; the first key has an empty range to search.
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
                                    std::span<const JsonMember> extraMembers, JsonSink& sink) {
  std::vector<JsonMember> members = {
      {"result", JsonValue::null()},
      {"error", JsonValue::text(errorMessage)},
  };
  members.insert(members.end(), extraMembers.begin(), extraMembers.end());
  auto written = writeJsonLine(JsonValue::object(members), sink);
  if (!written) return Failure{std::move(written).error().text};
  return DocumentKind::kError;
}

// The build time in the local zone, which is settled now; the zero date-time without one.
DateTime buildDate(const std::optional<std::int32_t>& buildTime, SharedLocalZone& localZone) {
  if (!buildTime) return DateTime::zero();
  // The offset is asked for the build's own instant, not for the present, so builds from different
  // times of the year can carry different offsets.
  return DateTime::at(*buildTime, localZone.zone().offsetAt(*buildTime));
}

// Passes the strings on in the NUL-ended form the writer reads, without building a list of them;
// the bytes must outlive the write.
PackedTexts packed(const rpm::StringRange& strings) {
  return {strings.packed(), strings.size()};
}

// The members of the metadata object: each field under its key, written by its own rule, and
// the epoch last, which only ResultOptions::epoch writes. The writer orders them by key.
std::array<JsonMember, 16> resultMembers(const rpm::Metadata& metadata, const DateTime& builtAt) {
  // The values hold views of metadata and a pointer to builtAt, so both must outlive the returned
  // array. The epoch has to stay at index 15, since the caller leaves it out by taking only the
  // first 15 members.
  return {{
      {"name", JsonValue::text(metadata.name)},
      {"version", JsonValue::text(metadata.version)},
      {"release", JsonValue::text(metadata.release)},
      {"architecture", JsonValue::text(metadata.architecture)},
      {"group", metadata.group ? JsonValue::textList(packed(*metadata.group)) : JsonValue::null()},
      {"size", JsonValue::unsignedInteger(metadata.size)},
      {"license", JsonValue::text(metadata.license)},
      {"source_rpm", JsonValue::text(metadata.sourceRpm)},
      {"build_date", JsonValue::ownJson(builtAt)},
      {"build_host", JsonValue::text(metadata.buildHost)},
      {"packager", JsonValue::text(metadata.packager)},
      {"vendor", JsonValue::text(metadata.vendor)},
      {"url", JsonValue::text(metadata.url)},
      {"summary", JsonValue::joinedText(packed(metadata.summary.parts))},
      {"description", JsonValue::joinedText(packed(metadata.description.parts))},
      {"epoch", metadata.epoch ? JsonValue::signedInteger(*metadata.epoch) : JsonValue::null()},
  }};
}

// The result document of the package and its line feed, the extra members already checked:
// the document's length, or the writer's failure, in which case nothing was written.
Result<std::uint64_t> writeResultLine(const rpm::Package& package, SharedLocalZone& localZone,
                                      std::span<const JsonMember> extraMembers, JsonSink& sink,
                                      const ResultOptions& options) {
  // Each of these locals is referred to by a later one: result views metadata and builtAt, and
  // envelope views result. They stay in this scope so that all are alive during the write.
  const rpm::Metadata metadata = rpm::readMetadata(package);
  const DateTime builtAt = buildDate(metadata.buildTime, localZone);
  const std::array<JsonMember, 16> result = resultMembers(metadata, builtAt);
  const std::array<JsonMember, 2> envelope{{
      {"error", JsonValue::null()},
      {"result", JsonValue::object(std::span(result).first(options.epoch ? 16 : 15))},
  }};
  // Without extra members the envelope is written straight from the array, and no vector is
  // allocated.
  if (extraMembers.empty()) return writeJsonLine(JsonValue::object(envelope), sink);
  std::vector<JsonMember> members(envelope.begin(), envelope.end());
  members.insert(members.end(), extraMembers.begin(), extraMembers.end());
  return writeJsonLine(JsonValue::object(members), sink);
}

}  // namespace

Result<DocumentKind> writeErrorDocumentLine(std::string_view errorMessage,
                                            std::span<const JsonMember> extraMembers,
                                            JsonSink& sink) {
  // Runs before any output, so a clash leaves the sink untouched.
  if (auto checked = checkExtraMembers(extraMembers); !checked) {
    return Failure{std::move(checked).error().text};
  }
  return writeErrorLine(errorMessage, extraMembers, sink);
}

Result<DocumentKind> writePackageDocumentLine(std::string_view pathToRpmStr,
                                              SharedLocalZone& localZone,
                                              std::span<const JsonMember> extraMembers,
                                              JsonSink& sink) {
  // An empty path is answered here and never reaches openPackage.
  if (pathToRpmStr.empty()) {
    return writeErrorDocumentLine(kEmptyPathText, extraMembers, sink);
  }
  // The opened package is a temporary that lives until the end of this statement, and so through
  // the whole write that reads from it.
  return writeOpenedPackageDocumentLine(rpm::openPackage(pathToRpmStr), localZone, extraMembers,
                                        sink);
}

Result<DocumentKind> writeOpenedPackageDocumentLine(
    const Result<rpm::Package, rpm::Error>& packageFile, SharedLocalZone& localZone,
    std::span<const JsonMember> extraMembers, JsonSink& sink, const ResultOptions& options) {
  // Comes before the look at packageFile, so clashing keys fail the call whether or not the
  // package opened.
  if (auto checked = checkExtraMembers(extraMembers); !checked) {
    return Failure{std::move(checked).error().text};
  }
  if (!packageFile) {
    return writeErrorLine("Could not open package file: " + packageFile.error().text, extraMembers,
                          sink);
  }
  // The 0 is a placeholder; both branches below assign the real outcome.
  Result<std::uint64_t> written = 0;
  if (options.members == nullptr) {
    written = writeResultLine(*packageFile, localZone, extraMembers, sink, options);
  } else {
    std::vector<JsonMember> members(extraMembers.begin(), extraMembers.end());
    // Asked only once the package is known to be open. The span must stay valid until the line is
    // written, because copying the members copies their views and not the text behind them.
    const std::span<const JsonMember> added = options.members->membersFor(*packageFile, localZone);
    members.insert(members.end(), added.begin(), added.end());
    // The first check saw only the caller's own members. This one covers the combined list, so a
    // "check" from the caller and another from membersFor are caught here, before anything is
    // written.
    if (auto checked = checkExtraMembers(members); !checked) {
      return Failure{std::move(checked).error().text};
    }
    written = writeResultLine(*packageFile, localZone, members, sink, options);
  }
  if (!written) {
    // Passes extraMembers and not the combined list, so the members formed from the package stay
    // out of the error document. If the sink refuses its buffer again, this second write fails too
    // and the caller gets a Failure.
    return writeErrorLine(std::string(kConvertFailurePrefix) + std::move(written).error().text,
                          extraMembers, sink);
  }
  return DocumentKind::kResult;
}

}  // namespace pkgpeek
