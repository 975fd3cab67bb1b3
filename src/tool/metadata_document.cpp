#include "tool/metadata_document.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/json_value.h"
#include "json/json_writer.h"
#include "pkgpeek/rpm/metadata.h"
#include "tool/date_time.h"

namespace pkgpeek {
namespace {

using pkgpeek::rpm::JoinedText;
using pkgpeek::rpm::Metadata;
using pkgpeek::rpm::StringRange;

PackedTexts packed(const StringRange& strings) {
  return {strings.packed(), strings.size()};
}

// Turns each field of the metadata into its JSON value, by the field's type.
class FieldValues {
 public:
  FieldValues(const Metadata& metadata, const DateTime& buildDate)
      : metadata_(metadata), buildDate_(buildDate) {}

  JsonValue operator()(std::string_view Metadata::*member) const {
    return JsonValue::text(metadata_.*member);
  }
  // An array of the strings, or null.
  JsonValue operator()(std::optional<StringRange> Metadata::*member) const {
    const std::optional<StringRange>& strings = metadata_.*member;
    return strings ? JsonValue::textList(packed(*strings)) : JsonValue::null();
  }
  JsonValue operator()(std::uint64_t Metadata::*member) const {
    return JsonValue::unsignedInteger(metadata_.*member);
  }
  // The table's one first-INT32 field is the build time, written as the build date.
  JsonValue operator()(std::optional<std::int32_t> Metadata::*) const {
    return JsonValue::ownJson(buildDate_);
  }
  JsonValue operator()(JoinedText Metadata::*member) const {
    return JsonValue::joinedText(packed((metadata_.*member).parts));
  }

 private:
  const Metadata& metadata_;
  const DateTime& buildDate_;
};

// The members of the metadata object, in the table's order. Each field's rule is known at
// compile time, so no field is looked up or dispatched at run time.
template <std::size_t... I>
std::array<JsonMember, sizeof...(I)> resultMembers(const FieldValues& values,
                                                   std::index_sequence<I...>) {
  using pkgpeek::rpm::kMetadataFields;
  return {{{kMetadataFields[I].key,
            values(std::get<kMetadataFields[I].member.index()>(kMetadataFields[I].member))}...}};
}

// The build time in the local zone, which is settled now; the zero date-time without one.
DateTime buildDate(const std::optional<std::int32_t>& buildTime, LocalTimeZone& localZone) {
  if (!buildTime) return DateTime::zero();
  return DateTime::at(*buildTime, localZone.zone().offsetAt(*buildTime));
}

// Builds the result document, with extraMembers in its envelope, and hands it to write.
template <class Write>
auto withResultDocument(const Metadata& metadata, const DateTime& builtAt,
                        std::span<const JsonMember> extraMembers, Write write) {
  const auto resultData =
      resultMembers(FieldValues(metadata, builtAt),
                    std::make_index_sequence<pkgpeek::rpm::kMetadataFields.size()>());
  const std::array<JsonMember, 2> envelope{{
      {"error", JsonValue::null()},
      {"result", JsonValue::object(resultData)},
  }};
  if (extraMembers.empty()) return write(JsonValue::object(envelope));
  std::vector<JsonMember> members(envelope.begin(), envelope.end());
  members.insert(members.end(), extraMembers.begin(), extraMembers.end());
  return write(JsonValue::object(members));
}

}  // namespace

pkgpeek::Result<std::string> formResultJson(const pkgpeek::rpm::Package& packageFile,
                                            LocalTimeZone& localZone) {
  const Metadata metadata = pkgpeek::rpm::readMetadata(packageFile);
  return withResultDocument(metadata, buildDate(metadata.buildTime, localZone), {},
                            [](const JsonValue& document) { return writeJson(document); });
}

pkgpeek::Result<std::uint64_t> writeResultJsonLine(const Metadata& metadata,
                                                   const DateTime& builtAt,
                                                   std::span<const JsonMember> extraMembers,
                                                   JsonSink& sink) {
  return withResultDocument(metadata, builtAt, extraMembers, [&](const JsonValue& document) {
    return writeJsonLine(document, sink);
  });
}

}  // namespace pkgpeek
