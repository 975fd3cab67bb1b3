// rpm's ndb package file (Packages.db), all numbers little-endian: a 32-byte header (magic
// "RpmP", version 0, generation, the number of slot pages, the next record number), the slot
// pages of 4096 bytes (after the header, slots of 16 bytes: magic "Slot", record number, the
// blob's first 16-byte block and its count of blocks; a slot whose block is 0 is free), and
// the blobs: a 16-byte head (magic "BlbS", record number, generation, length), the header
// blob, zeros to a whole block, and a 12-byte tail (the Adler-32 of everything before it, the
// length again, magic "BlbE").
//
// Bounds: the slot area lies inside the file. A blob is read only where it lies inside the
// file, and the blobs of all records together read at most twice as many blocks as the file
// has: the intact blobs never overlap, so together they need the file once, and a damaged
// slot, whatever it claims, takes at most the file once more. So one damaged slot leaves the
// intact records room, and many overlapping ones end in errors in linear time.

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "rpmdb/record_source.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpmdb::detail {

namespace {

constexpr std::uint32_t kFileMagic = 'R' | 'p' << 8 | 'm' << 16 | 'P' << 24;
constexpr std::uint32_t kSlotMagic = 'S' | 'l' << 8 | 'o' << 16 | 't' << 24;
constexpr std::uint32_t kHeadMagic = 'B' | 'l' << 8 | 'b' << 16 | 'S' << 24;
constexpr std::uint32_t kTailMagic = 'B' | 'l' << 8 | 'b' << 16 | 'E' << 24;
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kSlotSize = 16;
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kSlotPageSize = 4096;
constexpr std::size_t kHeadSize = 16;
constexpr std::size_t kTailSize = 12;

std::uint32_t adler32(const std::uint8_t* bytes, std::size_t size) {
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  while (size > 0) {
    const std::size_t run = std::min<std::size_t>(size, 5552);
    for (std::size_t i = 0; i < run; ++i) {
      a += bytes[i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
    bytes += run;
    size -= run;
  }
  return b << 16 | a;
}

struct Slot {
  std::uint32_t number;
  std::uint32_t block;
  std::uint32_t blocks;
};

class NdbSource final : public RecordSource {
 public:
  explicit NdbSource(Storage main) : main_(std::move(main)) {}

  Result<void, Failure> start() {
    std::uint8_t header[kHeaderSize];
    if (main_.size() < kHeaderSize) return fail("the file is too short for an ndb file");
    if (Result<void, rpm::Error> read = main_.read(0, header, sizeof header); !read) {
      return Failure{read.error().text};
    }
    if (le32(header) != kFileMagic) return fail("not an ndb package file");
    if (const std::uint32_t version = le32(header + 4); version != 0) {
      return fail("ndb version " + std::to_string(version) + " is not supported");
    }
    const std::uint64_t slotPages = le32(header + 12);
    if (slotPages == 0 || slotPages > main_.size() / kSlotPageSize) {
      return fail(std::to_string(slotPages) + " slot pages do not fit in the file");
    }
    firstBlobBlock_ = slotPages * (kSlotPageSize / kBlockSize);
    Buffer page;
    if (Result<void, rpm::Error> room = page.ensure(kSlotPageSize); !room) {
      return Failure{room.error().text};
    }
    try {
      for (std::uint64_t p = 0; p < slotPages; ++p) {
        if (Result<void, rpm::Error> read =
                main_.read(p * kSlotPageSize, page.data(), kSlotPageSize);
            !read) {
          return Failure{read.error().text};
        }
        for (std::size_t at = p == 0 ? kHeaderSize : 0; at < kSlotPageSize; at += kSlotSize) {
          const std::uint8_t* slot = page.data() + at;
          if (le32(slot) != kSlotMagic) {
            damage_.add(damaged(main_.name() + ": slot " +
                                std::to_string((p * kSlotPageSize + at) / kSlotSize) +
                                " is damaged"));
            continue;
          }
          if (le32(slot + 8) == 0) continue;
          slots_.push_back(Slot{le32(slot + 4), le32(slot + 8), le32(slot + 12)});
        }
      }
      std::sort(slots_.begin(), slots_.end(),
                [](const Slot& a, const Slot& b) { return a.number < b.number; });
    } catch (const std::bad_alloc&) {
      return fail("cannot allocate memory for the list of records");
    }
    blockBudget_ = 2 * (main_.size() / kBlockSize);
    return {};
  }

  std::optional<Record> next() override {
    if (std::optional<Record> damage = damage_.next(main_.name())) return damage;
    if (nextSlot_ >= slots_.size()) return std::nullopt;
    const Slot slot = slots_[nextSlot_++];
    // A number used twice: which of the slots holds it is not known, the second stands as
    // damage.
    const bool repeated = nextSlot_ >= 2 && slots_[nextSlot_ - 2].number == slot.number;
    Result<std::size_t, rpm::Error> blob = readBlob(slot, repeated);
    if (!blob) return failedRecord(repeated ? 0 : slot.number, std::move(blob).error());
    return headerRecord(slot.number, {blob_.data() + kHeadSize, *blob}, main_.name());
  }

 private:
  Failure fail(const std::string& reason) const { return Failure{main_.name() + ": " + reason}; }

  // Reads and checks the slot's blob into blob_; its header blob's length.
  Result<std::size_t, rpm::Error> readBlob(const Slot& slot, bool repeated) {
    const std::string where = main_.name() + "#" + std::to_string(slot.number);
    if (repeated) return damaged(where + ": the record number is used twice");
    if (slot.number == 0 || slot.block < firstBlobBlock_ ||
        slot.blocks < (kHeadSize + kTailSize + kBlockSize - 1) / kBlockSize) {
      return damaged(where + ": the slot is not valid");
    }
    const std::uint64_t bytes = std::uint64_t{slot.blocks} * kBlockSize;
    if (bytes > kMaxBlobBytes + kHeadSize + kTailSize + kBlockSize) {
      return rpm::Error{rpm::ErrorKind::kLimitExceeded, 0,
                        where + ": the record's " + std::to_string(bytes) +
                            " bytes are more than a header can have"};
    }
    // A blob past the end of the file costs nothing: its read fails.
    if (std::uint64_t{slot.block} + slot.blocks <= main_.size() / kBlockSize) {
      if (slot.blocks > blockBudget_) {
        return damaged(where + ": blobs overlap (blocks are read twice)");
      }
      blockBudget_ -= slot.blocks;
    }
    if (Result<void, rpm::Error> room = blob_.ensure(static_cast<std::size_t>(bytes)); !room) {
      return std::move(room).error();
    }
    if (Result<void, rpm::Error> read = main_.read(std::uint64_t{slot.block} * kBlockSize,
                                                   blob_.data(), static_cast<std::size_t>(bytes));
        !read) {
      return std::move(read).error();
    }
    const std::uint8_t* head = blob_.data();
    const std::uint64_t length = le32(head + 12);
    if (le32(head) != kHeadMagic || le32(head + 4) != slot.number ||
        (kHeadSize + length + kTailSize + kBlockSize - 1) / kBlockSize != slot.blocks) {
      return damaged(where + ": the blob's head does not match its slot");
    }
    const std::uint8_t* tail = head + bytes - kTailSize;
    if (le32(tail + 4) != length || le32(tail + 8) != kTailMagic) {
      return damaged(where + ": the blob's tail does not match its head");
    }
    if (le32(tail) != adler32(head, static_cast<std::size_t>(bytes) - kTailSize)) {
      return damaged(where + ": the blob's checksum does not match");
    }
    return static_cast<std::size_t>(length);
  }

  Storage main_;
  std::uint64_t firstBlobBlock_ = 0;
  std::vector<Slot> slots_;
  std::size_t nextSlot_ = 0;
  DamageList damage_;
  std::uint64_t blockBudget_ = 0;
  Buffer blob_;
};

}  // namespace

SourceResult openNdb(Storage main) {
  return startSource<NdbSource>(std::move(main));
}

}  // namespace rpmdb::detail
}  // namespace v0
}  // namespace pkgpeek
