#include "pkgpeek/rpm/metadata.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "rpm/index_record.h"
#include "rpm/package_parts.h"

namespace pkgpeek::rpm {

namespace {

using detail::PackageAccess;

// The tags of one walk: the fifteen fields in table order, then the two that the tool does
// not print.
constexpr std::size_t kFieldCount = kMetadataFields.size();
constexpr std::size_t kEpochSlot = kFieldCount;
constexpr std::size_t kLongSizeSlot = kFieldCount + 1;
constexpr std::size_t kSlotCount = kFieldCount + 2;
constexpr std::array<Tag, kSlotCount> kSlotTags = [] {
  std::array<Tag, kSlotCount> tags{};
  for (std::size_t i = 0; i < kFieldCount; ++i) tags[i] = kMetadataFields[i].tag;
  tags[kEpochSlot] = Tag::kEpoch;
  tags[kLongSizeSlot] = Tag::kLongSize;
  return tags;
}();
constexpr std::size_t kSizeSlot = [] {
  std::size_t slot = 0;
  while (kSlotTags[slot] != Tag::kSize) ++slot;
  return slot;
}();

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
  const std::optional<IndexEntry>& operator[](std::size_t slot) const { return slots_[slot].entry; }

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

// The rules, one per member type. Only the first string is looked at, however many the
// entry holds.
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

void gather(Metadata& metadata, std::string_view Metadata::*member,
            const std::optional<IndexEntry>& entry) {
  metadata.*member = firstString(entry);
}
void gather(Metadata& metadata, std::optional<StringRange> Metadata::*member,
            const std::optional<IndexEntry>& entry) {
  metadata.*member = stringList(entry);
}
void gather(Metadata& metadata, std::uint64_t Metadata::*member,
            const std::optional<IndexEntry>& entry) {
  metadata.*member = sizeValue(entry);
}
void gather(Metadata& metadata, std::optional<std::int32_t> Metadata::*member,
            const std::optional<IndexEntry>& entry) {
  metadata.*member = firstInt32(entry);
}
void gather(Metadata& metadata, JoinedText Metadata::*member,
            const std::optional<IndexEntry>& entry) {
  (metadata.*member).parts = stringsOf(entry);
}

// Applies each field's rule, in the table's order; the rules are chosen at compile time.
template <std::size_t... I>
void gatherFields(Metadata& metadata, const SlotEntries& entries, std::index_sequence<I...>) {
  (gather(metadata, std::get<kMetadataFields[I].member.index()>(kMetadataFields[I].member),
          entries[I]),
   ...);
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
  gatherFields(metadata, entries, std::make_index_sequence<kFieldCount>());
  metadata.epoch = firstInt32(entries[kEpochSlot]);
  metadata.installedSize = entries[kSizeSlot] ? metadata.size : sizeValue(entries[kLongSizeSlot]);
  return metadata;
}

}  // namespace pkgpeek::rpm
