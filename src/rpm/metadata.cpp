#include "pkgpeek/rpm/metadata.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "rpm/index_record.h"
#include "rpm/package_parts.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

namespace {

using detail::PackageAccess;

// The tags that readMetadata reads, each with a slot of its own for the walk.
constexpr std::array kSlotTags = {
    Tag::kName,     Tag::kVersion,  Tag::kRelease,   Tag::kArch,      Tag::kGroup,
    Tag::kSize,     Tag::kLicense,  Tag::kSourceRpm, Tag::kBuildTime, Tag::kBuildHost,
    Tag::kPackager, Tag::kVendor,   Tag::kUrl,       Tag::kSummary,   Tag::kDescription,
    Tag::kEpoch,    Tag::kLongSize,
};
constexpr std::size_t kSlotCount = kSlotTags.size();
// The walk stops once every slot is seen, which needs each tag once.
static_assert([] {
  auto sorted = kSlotTags;
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}());

// The slot of each tag from the lowest to the highest, kNoSlot for other tags: one lookup
// per entry, for headers of millions of entries.
constexpr std::uint8_t kNoSlot = std::numeric_limits<std::uint8_t>::max();
constexpr std::uint32_t tagNumber(Tag tag) {
  return static_cast<std::uint32_t>(tag);
}
constexpr std::uint32_t kFirstTag =
    tagNumber(*std::min_element(kSlotTags.begin(), kSlotTags.end()));
constexpr std::uint32_t kTagSpan =
    tagNumber(*std::max_element(kSlotTags.begin(), kSlotTags.end())) - kFirstTag + 1;
constexpr std::array<std::uint8_t, kTagSpan> kSlotByTag = [] {
  std::array<std::uint8_t, kTagSpan> slots{};
  slots.fill(kNoSlot);
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    slots[tagNumber(kSlotTags[slot]) - kFirstTag] = static_cast<std::uint8_t>(slot);
  }
  return slots;
}();

// The first header entry of each slot's tag, found in one walk in file order. A NULL entry
// counts as missing, also when a later entry has the same tag.
class SlotEntries {
 public:
  explicit SlotEntries(const HeaderStructure& header) {
    std::size_t found = 0;
    for (std::size_t i = 0; i < header.entryCount() && found < kSlotCount; ++i) {
      const IndexRecord record = PackageAccess::record(header, i);
      const std::uint32_t at = record.tag - kFirstTag;
      if (at >= kSlotByTag.size() || kSlotByTag[at] == kNoSlot) continue;
      Slot& slot = slots_[kSlotByTag[at]];
      if (slot.seen) continue;
      slot.seen = true;
      ++found;
      if (record.dataType != static_cast<std::uint32_t>(DataType::kNull)) {
        slot.entry = PackageAccess::entry(header, record);
      }
    }
  }
  // The first entry with the tag, which must be one of kSlotTags; nullopt when it is missing.
  template <Tag tag>
  const std::optional<IndexEntry>& first() const {
    constexpr std::uint32_t at = tagNumber(tag) - kFirstTag;
    static_assert(at < kTagSpan && kSlotByTag[at] != kNoSlot, "a tag that the walk skips");
    return slots_[kSlotByTag[at]].entry;
  }

 private:
  struct Slot {
    bool seen = false;
    std::optional<IndexEntry> entry;
  };
  std::array<Slot, kSlotCount> slots_;
};

StringRange stringsOf(const std::optional<IndexEntry>& entry) {
  return entry ? entry->strings() : StringRange();
}

// The rules, one per member type (see pkgpeek/rpm/metadata.h). Only the first string is looked at,
// however many the entry holds.
std::string_view firstString(const std::optional<IndexEntry>& entry) {
  const StringRange strings = stringsOf(entry);
  return strings.empty() ? std::string_view() : strings.front();
}

std::optional<StringRange> stringList(const std::optional<IndexEntry>& entry) {
  if (!entry || !entry->isStringType()) return std::nullopt;
  return entry->strings();
}

// The first integer, sign-extended from its width to 64 bits and read back as unsigned.
std::uint64_t sizeValue(const std::optional<IndexEntry>& entry) {
  if (!entry || entry->count() == 0) return 0;
  switch (entry->dataType()) {
    case DataType::kChar:  // its byte read as signed, like INT8
      return static_cast<std::uint64_t>(
          std::int64_t{static_cast<std::int8_t>(entry->integerAt(0))});
    case DataType::kInt8:
    case DataType::kInt16:
    case DataType::kInt32:
    case DataType::kInt64:
      return static_cast<std::uint64_t>(entry->integerAt(0));
    default:
      return 0;
  }
}

std::optional<std::int32_t> firstInt32(const std::optional<IndexEntry>& entry) {
  if (!entry || entry->dataType() != DataType::kInt32 || entry->count() == 0) return std::nullopt;
  return static_cast<std::int32_t>(entry->integerAt(0));
}

}  // namespace

std::string JoinedText::joined() const {
  // The stored form with each NUL but the last turned into a line feed.
  std::string text(parts.packed());
  if (!text.empty()) text.pop_back();
  std::replace(text.begin(), text.end(), '\0', '\n');
  return text;
}

Metadata readMetadata(const Package& package) {
  const SlotEntries entries(package.header());
  Metadata metadata;
  metadata.name = firstString(entries.first<Tag::kName>());
  metadata.version = firstString(entries.first<Tag::kVersion>());
  metadata.release = firstString(entries.first<Tag::kRelease>());
  metadata.architecture = firstString(entries.first<Tag::kArch>());
  metadata.group = stringList(entries.first<Tag::kGroup>());
  metadata.size = sizeValue(entries.first<Tag::kSize>());
  metadata.license = firstString(entries.first<Tag::kLicense>());
  metadata.sourceRpm = firstString(entries.first<Tag::kSourceRpm>());
  metadata.buildTime = firstInt32(entries.first<Tag::kBuildTime>());
  metadata.buildHost = firstString(entries.first<Tag::kBuildHost>());
  metadata.packager = firstString(entries.first<Tag::kPackager>());
  metadata.vendor = firstString(entries.first<Tag::kVendor>());
  metadata.url = firstString(entries.first<Tag::kUrl>());
  metadata.summary.parts = stringsOf(entries.first<Tag::kSummary>());
  metadata.description.parts = stringsOf(entries.first<Tag::kDescription>());
  metadata.epoch = firstInt32(entries.first<Tag::kEpoch>());
  metadata.installedSize =
      entries.first<Tag::kSize>() ? metadata.size : sizeValue(entries.first<Tag::kLongSize>());
  return metadata;
}

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
