#include "tool/metadata_document.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/json_value.h"
#include "json/json_writer.h"
#include "tool/date_time.h"

namespace pkgpeek {
namespace {

using pkgpeek::rpm::DataType;
using pkgpeek::rpm::HeaderStructure;
using pkgpeek::rpm::IndexEntry;

// The fifteen tags, in the order the fields are gathered.
enum Field : std::size_t {
  kName,
  kVersion,
  kRelease,
  kArch,
  kGroup,
  kSize,
  kLicense,
  kSourceRpm,
  kBuildTime,
  kBuildHost,
  kPackager,
  kVendor,
  kUrl,
  kSummary,
  kDescription,
  kFieldCount
};
constexpr std::array<std::uint32_t, kFieldCount> kTags = {
    1000, 1001, 1002, 1022, 1016, 1009, 1014, 1044, 1006, 1007, 1015, 1011, 1020, 1004, 1005};

// The field of each tag from the lowest to the highest, kFieldCount for other tags: one
// lookup per entry, for headers of millions of entries.
constexpr std::uint32_t kFirstTag = *std::min_element(kTags.begin(), kTags.end());
constexpr std::uint32_t kTagSpan = *std::max_element(kTags.begin(), kTags.end()) - kFirstTag + 1;
constexpr std::array<std::uint8_t, kTagSpan> kFieldByTag = [] {
  std::array<std::uint8_t, kTagSpan> fields{};
  fields.fill(kFieldCount);
  for (std::size_t field = 0; field < kFieldCount; ++field) {
    fields[kTags[field] - kFirstTag] = static_cast<std::uint8_t>(field);
  }
  return fields;
}();

// The first header entry of each field's tag, found in one walk in file order. A NULL entry
// counts as missing, also when a later entry has the same tag.
class FieldEntries {
 public:
  explicit FieldEntries(const HeaderStructure& header) {
    std::size_t found = 0;
    for (const IndexEntry& entry : header) {
      const std::uint32_t slotIndex = entry.tag() - kFirstTag;
      if (slotIndex >= kFieldByTag.size() || kFieldByTag[slotIndex] == kFieldCount) continue;
      Slot& slot = slots_[kFieldByTag[slotIndex]];
      if (slot.seen) continue;
      slot.seen = true;
      if (entry.dataType() != DataType::kNull) slot.entry = entry;
      if (++found == kFieldCount) break;
    }
  }
  const std::optional<IndexEntry>& operator[](Field field) const { return slots_[field].entry; }

 private:
  struct Slot {
    bool seen = false;
    std::optional<IndexEntry> entry;
  };
  std::array<Slot, kFieldCount> slots_;
};

// The entry's strings as stored; none for a missing entry or one of another data type.
PackedTexts packedStrings(const std::optional<IndexEntry>& entry) {
  if (!entry || !entry->isStringType()) return {};
  return {entry->packedStrings(), entry->count()};
}

// Only the first string is looked at, however many the entry holds.
JsonValue firstString(const std::optional<IndexEntry>& entry) {
  if (!entry || entry->count() == 0) return JsonValue::text({});
  return JsonValue::text(*entry->strings().begin());
}

JsonValue joinedText(const std::optional<IndexEntry>& entry) {
  return JsonValue::joinedText(packedStrings(entry));
}

// An array of the strings; null unless the entry exists with a string data type.
JsonValue stringList(const std::optional<IndexEntry>& entry) {
  if (!entry || !entry->isStringType()) return JsonValue::null();
  return JsonValue::textList(packedStrings(entry));
}

// The first integer, sign-extended from its width to 64 bits and read back as unsigned.
std::uint64_t sizeValue(const std::optional<IndexEntry>& entry) {
  if (!entry || entry->count() == 0) return 0;
  const std::int64_t first = entry->integerAt(0);
  switch (entry->dataType()) {
    case DataType::kChar:
    case DataType::kInt8:
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(first)));
    case DataType::kInt16:
    case DataType::kInt32:
    case DataType::kInt64:
      return static_cast<std::uint64_t>(first);
    default:
      return 0;
  }
}

// The first INT32 value as an instant in the local zone; the zero date-time otherwise.
DateTime buildDate(const std::optional<IndexEntry>& entry, LocalTimeZone& localZone) {
  if (!entry || entry->dataType() != DataType::kInt32 || entry->count() == 0) {
    return DateTime::zero();
  }
  return DateTime::inLocalZone(entry->integerAt(0), localZone);
}

// Builds the result document and hands it to write.
template <class Write>
auto withResultDocument(const pkgpeek::rpm::PackageView& packageFile, LocalTimeZone& localZone,
                        Write write) {
  const FieldEntries entries(packageFile.header());
  const DateTime builtAt = buildDate(entries[kBuildTime], localZone);
  const std::array<JsonMember, kFieldCount> resultData{{
      {"name", firstString(entries[kName])},
      {"version", firstString(entries[kVersion])},
      {"release", firstString(entries[kRelease])},
      {"architecture", firstString(entries[kArch])},
      {"group", stringList(entries[kGroup])},
      {"size", JsonValue::unsignedInteger(sizeValue(entries[kSize]))},
      {"license", firstString(entries[kLicense])},
      {"source_rpm", firstString(entries[kSourceRpm])},
      {"build_date", JsonValue::ownJson(builtAt)},
      {"build_host", firstString(entries[kBuildHost])},
      {"packager", firstString(entries[kPackager])},
      {"vendor", firstString(entries[kVendor])},
      {"url", firstString(entries[kUrl])},
      {"summary", joinedText(entries[kSummary])},
      {"description", joinedText(entries[kDescription])},
  }};
  const std::array<JsonMember, 2> envelope{{
      {"error", JsonValue::null()},
      {"result", JsonValue::object(resultData)},
  }};
  return write(JsonValue::object(envelope));
}

}  // namespace

pkgpeek::Result<std::string> formResultJson(const pkgpeek::rpm::PackageView& packageFile,
                                            LocalTimeZone& localZone) {
  return withResultDocument(packageFile, localZone,
                            [](const JsonValue& document) { return writeJson(document); });
}

pkgpeek::Result<std::uint64_t> writeResultJsonLine(const pkgpeek::rpm::PackageView& packageFile,
                                                   LocalTimeZone& localZone, JsonSink& sink) {
  return withResultDocument(packageFile, localZone, [&](const JsonValue& document) {
    return writeJsonLine(document, sink);
  });
}

}  // namespace pkgpeek
