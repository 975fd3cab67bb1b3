#include "tool/package_document.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "json/json_writer.h"
#include "rpm/package_file.h"
#include "tool/metadata_document.h"
#include "tool/run.h"

namespace pkgpeek {
namespace {

constexpr std::string_view kConvertFailurePrefix = "Could not convert data to JSON: ";
constexpr std::uint32_t kBuildTimeTag = 1006;

// The two envelopes that the tool's documents come in; every document starts or ends so.
constexpr std::string_view kResultEnvelopeStart = R"({"error":null,)";
constexpr std::string_view kErrorEnvelopeEnd = R"(,"result":null})";

// Whether the document will write a build date in the local zone: the header's first entry
// with the build-time tag is an INT32 entry that holds a value, as the metadata document
// reads it.
bool holdsBuildTime(const rpm::PackageView& packageFile) {
  const auto entry = packageFile.header().findFirst(kBuildTimeTag);
  return entry && entry->dataType() == rpm::DataType::kInt32 && entry->count() > 0;
}

// One member of an object as the writer writes it: `"key":value`.
struct WrittenMember {
  std::string_view key;
  std::string_view text;
};

// The writer's text of each extra member, held until the document has been handed on.
Result<std::vector<std::string>> writeExtraMembers(std::span<const JsonMember> extraMembers) {
  std::vector<std::string> texts;
  texts.reserve(extraMembers.size());
  for (const JsonMember& member : extraMembers) {
    if (member.key == "error" || member.key == "result") {
      return Failure{"an extra member cannot be named \"" + std::string(member.key) + "\""};
    }
    auto object = writeJson(JsonValue::object(std::span<const JsonMember>(&member, 1)));
    if (!object) return Failure{std::move(object).error()};
    // The object minus its braces is the member.
    texts.push_back(object->substr(1, object->size() - 2));
  }
  return texts;
}

// Hands document on with the extra members among its own, all in byte order of the keys.
// The writer hands over whole documents; a writer that streams would pass its pieces through
// here instead, the extra members going in after the envelope's leading member.
Result<DocumentKind> emit(std::string_view document, DocumentKind kind,
                          std::span<const JsonMember> extraMembers, DocumentSink& sink) {
  if (extraMembers.empty()) {
    sink.expect(document.size());
    sink.append(document);
    return kind;
  }
  const bool isResult = kind == DocumentKind::kResult;
  if (isResult ? !document.starts_with(kResultEnvelopeStart)
               : !document.ends_with(kErrorEnvelopeEnd)) {
    return Failure{"the document is not in the tool's envelope"};
  }
  auto extraTexts = writeExtraMembers(extraMembers);
  if (!extraTexts) return Failure{std::move(extraTexts).error()};

  const std::size_t errorEnd =
      isResult ? kResultEnvelopeStart.size() - 1 : document.size() - kErrorEnvelopeEnd.size();
  std::vector<WrittenMember> members;
  members.reserve(extraMembers.size() + 2);
  members.push_back({"error", document.substr(1, errorEnd - 1)});
  members.push_back({"result", document.substr(errorEnd + 1, document.size() - errorEnd - 2)});
  for (std::size_t i = 0; i < extraMembers.size(); ++i) {
    members.push_back({extraMembers[i].key, (*extraTexts)[i]});
  }
  std::sort(members.begin(), members.end(),
            [](const WrittenMember& a, const WrittenMember& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (members[i - 1].key == members[i].key) {
      return Failure{"two extra members are named \"" + std::string(members[i].key) + "\""};
    }
  }
  std::size_t size = 1;
  for (const WrittenMember& member : members) size += member.text.size() + 1;
  sink.expect(size);
  char separator = '{';
  for (const WrittenMember& member : members) {
    if (!sink.append({&separator, 1}) || !sink.append(member.text)) return kind;
    separator = ',';
  }
  sink.append("}");
  return kind;
}

}  // namespace

Result<DocumentKind> formErrorDocument(std::string_view errorMessage,
                                       std::span<const JsonMember> extraMembers,
                                       DocumentSink& sink) {
  auto document = formErrorJson(errorMessage);
  if (!document) return Failure{std::string(kConvertFailurePrefix) + std::move(document).error()};
  return emit(*document, DocumentKind::kError, extraMembers, sink);
}

LocalTimeZone& SharedLocalZone::settledZone() {
  std::call_once(settleOnce_, [this] {
    zone_.zone();
    settled_.store(true, std::memory_order_release);
  });
  return zone_;
}

Result<DocumentKind> formPackageDocument(std::string_view pathToRpmStr, SharedLocalZone& localZone,
                                         std::span<const JsonMember> extraMembers,
                                         DocumentSink& sink) {
  if (pathToRpmStr.empty()) return formErrorDocument("Path cannot be empty!", extraMembers, sink);
  auto packageFile = rpm::openPackage(pathToRpmStr);
  if (!packageFile) {
    return formErrorDocument("Could not open package file: " + std::move(packageFile).error(),
                             extraMembers, sink);
  }
  // Only a package with a build time gets the shared zone. Any other gets a zone of its own,
  // which the document never settles, so that no thread writes to shared state.
  LocalTimeZone unsettledZone(localZone.tzValue_, localZone.sources_);
  auto document = formResultJson(
      *packageFile, holdsBuildTime(*packageFile) ? localZone.settledZone() : unsettledZone);
  if (!document) {
    return formErrorDocument(std::string(kConvertFailurePrefix) + std::move(document).error(),
                             extraMembers, sink);
  }
  return emit(*document, DocumentKind::kResult, extraMembers, sink);
}

}  // namespace pkgpeek
