#include "rpm/package_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "base/byte_cursor.h"
#include "base/system_error_text.h"
#include "rpm/index_record.h"
#include "rpm/layout.h"
#include "rpm/package_parts.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

namespace {

using detail::GateCharge;
using detail::PackageParts;
using detail::StructureBytes;

constexpr std::uint32_t kLastDataType = 9;
// By data type number: the bytes per value that the range test counts (the string types
// have no fixed width, but each string needs at least its NUL byte), whether the values are
// strings, and how the range failures name the values.
constexpr std::uint8_t kRangeWidths[] = {0, 1, 1, 2, 4, 8, 1, 1, 1, 1};
constexpr bool kHoldsStrings[] = {false, false, false, false, false,
                                  false, true,  false, true,  true};
constexpr const char* kValueKinds[] = {"",      "uint8",    "int8",   "int16",    "int32",
                                       "int64", "[]string", "[]byte", "[]string", "[]string"};

// How one read request ended, after repeating it while it was interrupted.
struct Request {
  enum class End { kComplete, kShort, kEndOfData, kFailed };
  End end;
  std::size_t bytes;
  int error;
};

// interruption, when given, may end an interrupted request with its EINTR.
Request request(ByteSource& source, std::uint8_t* buffer, std::size_t size,
                Interruption* interruption) {
  if (size == 0) return {Request::End::kComplete, 0, 0};
  for (;;) {
    const ReadOutcome outcome = source.read(buffer, size);
    if (outcome.error == EINTR && (interruption == nullptr || !interruption->stopsOpen())) {
      continue;
    }
    if (outcome.error != 0) return {Request::End::kFailed, 0, outcome.error};
    if (outcome.bytes == 0) return {Request::End::kEndOfData, 0, 0};
    if (outcome.bytes < size) return {Request::End::kShort, outcome.bytes, 0};
    return {Request::End::kComplete, size, 0};
  }
}

// NUL bytes among the 64 bytes at `bytes`. A byte-wide count lets the compiler do this with a
// few vector compares.
std::uint32_t nulsInBlock(const std::uint8_t* bytes) {
  std::uint8_t nuls = 0;
  for (std::size_t i = 0; i < 64; ++i) nuls = static_cast<std::uint8_t>(nuls + (bytes[i] == 0));
  return nuls;
}

// NUL bytes among the first `length` (below 64) of the 64 bytes at `bytes`, all 64 readable:
// a masked block count, again a few vector compares.
std::uint32_t nulsInBlockBefore(const std::uint8_t* bytes, std::size_t length) {
  // Byte-wide positions and limit, so that the compares fit in vector lanes.
  const auto limit = static_cast<std::uint8_t>(length);
  std::uint8_t nuls = 0;
  for (std::uint8_t i = 0; i < 64; ++i) nuls += (bytes[i] == 0) & (i < limit);
  return nuls;
}

// Tells in O(1) whether enough NUL bytes lie at or after any offset of a store: from the number
// of NULs before each 64-byte block (1/16 of the store's size, built in one pass) and, when
// that does not settle it, a count of the NULs of the offset's own block that lie before it.
class NulCounter {
 public:
  // Counts per block, and one past the last block, for a store of `length` bytes.
  static std::size_t tableEntries(std::size_t length) { return length / 64 + 2; }

  // Counts the NULs of the store into table, which has room for tableEntries(length).
  NulCounter(const std::uint8_t* store, std::size_t length, std::uint32_t* table)
      : before_(table), store_(store), length_(length) {
    const std::size_t whole = length / 64;
    std::uint32_t seen = 0;
    for (std::size_t block = 0; block < whole; ++block) {
      before_[block] = seen;
      seen += nulsInBlock(store + block * 64);
    }
    before_[whole] = seen;
    for (std::size_t at = whole * 64; at < length; ++at) seen += store[at] == 0;
    before_[whole + 1] = seen;
    total_ = seen;
  }

  // Whether at least `count` NULs lie at or after offset, which is below the store's length.
  bool enoughFrom(std::uint32_t offset, std::uint64_t count) const {
    const std::size_t block = offset / 64;
    // The NULs from the next block on, and from this block's start, bound the answer; only a
    // count between the two needs this block's bytes before the offset.
    if (total_ - before_[block + 1] >= count) return true;
    if (total_ - before_[block] < count) return false;
    const std::size_t start = block * 64;
    std::uint32_t before = before_[block];
    if (length_ - start >= 64) {
      before += nulsInBlockBefore(store_ + start, offset % 64);
    } else {
      // The store's last, partial block: only its own bytes may be read.
      for (std::size_t at = start; at < offset; ++at) before += store_[at] == 0;
    }
    return total_ - before >= count;
  }

 private:
  std::uint32_t* before_;
  const std::uint8_t* store_;
  std::size_t length_;
  std::uint64_t total_ = 0;
};

// Whether at least `count` NUL bytes lie among the `length` bytes at `bytes`, looking at them
// in blocks of 64 until that many are seen. Every byte looked at is taken from budget; nullopt
// when the budget cannot pay for the next block.
std::optional<bool> enoughNuls(const std::uint8_t* bytes, std::size_t length, std::uint64_t count,
                               std::uint64_t& budget) {
  std::uint64_t seen = 0;
  std::size_t at = 0;
  while (seen < count) {
    const std::size_t block = length - at < 64 ? length - at : 64;
    if (block == 0) return false;
    if (block > budget) return std::nullopt;
    budget -= block;
    if (block == 64) {
      seen += nulsInBlock(bytes + at);
    } else {
      for (std::size_t i = 0; i < block; ++i) seen += bytes[at + i] == 0;
    }
    at += block;
  }
  return true;
}

// What direct scans for NULs may look at per structure beyond one pass over its store: the
// blocks that run past each entry's last string. Entries that share bytes (found only in
// crafted files) use the budget up, and then the NUL-count table answers. Fuzzing builds
// keep the slack small, so that small inputs reach the table too and both ways of counting
// are checked against the fuzzers' second reader.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr std::uint64_t kNulScanSlack = 64;
#else
constexpr std::uint64_t kNulScanSlack = 65536;
#endif

// The store's buffer has room, after the store, for the NUL-count table that the check of its
// strings may need, so that no allocation follows a structure's reads: running out of memory
// can only stop the open before a read.
std::size_t nulTableOffset(std::uint64_t storeLength) {
  return static_cast<std::size_t>((storeLength + 7) / 8 * 8);
}
// After the table, the buffer keeps the structure's header record as read (headerRecordAt).
std::size_t storeBufferSize(std::uint64_t storeLength) {
  return nulTableOffset(storeLength) +
         NulCounter::tableEntries(static_cast<std::size_t>(storeLength)) * sizeof(std::uint32_t) +
         kHeaderRecordSize;
}

// Reads and checks the lead and both header structures from one source.
class PackageReader {
 public:
  PackageReader(ByteSource& source, std::string_view path, const ReadSettings& settings,
                Interruption* interruption = nullptr)
      : source_(source), path_(path), settings_(settings), interruption_(interruption) {}

  Result<Package, Error> read() {
    std::unique_ptr<PackageParts> parts = newParts();
    if (!parts) return outOfMemory();
    if (Result<void, Error> lead = readLead(*parts); !lead) return std::move(lead).error();
    for (StructureBytes* structure : {&parts->signature, &parts->header}) {
      if (Result<void, Error> read = readStructure(*structure); !read) {
        return versioned(std::move(read).error());
      }
    }
    return detail::PackageAccess::makePackage(std::move(parts));
  }

  // A header structure as a database stores it: the index count and the store length, then
  // the index and the store, and nothing after the store.
  Result<Package, Error> readBlob() {
    std::unique_ptr<PackageParts> parts = newParts();
    if (!parts) return outOfMemory();
    std::uint8_t counts[kBlobCountsSize];
    const Request countsRequest = request(source_, counts, sizeof counts, interruption_);
    if (countsRequest.end == Request::End::kFailed ||
        countsRequest.end == Request::End::kEndOfData) {
      return requestFailure(countsRequest);
    }
    if (countsRequest.end == Request::End::kShort) {
      return Error{ErrorKind::kTruncated, 0, "RPM header section is incorrect length"};
    }
    ByteCursor cursor(counts);
    const std::uint64_t entryCount = cursor.readU32();
    const std::uint64_t storeLength = cursor.readU32();
    if (Result<void, Error> body = readBody(parts->header, entryCount, storeLength); !body) {
      return std::move(body).error();
    }
    std::uint8_t after;
    const Request rest = request(source_, &after, 1, interruption_);
    if (rest.end == Request::End::kFailed) return requestFailure(rest);
    if (rest.end != Request::End::kEndOfData) {
      return Error{ErrorKind::kMalformed, 0, "header blob has bytes after its store"};
    }
    return detail::PackageAccess::makePackage(std::move(parts));
  }

 private:
  // The parts an open fills, with this open's keeper and gate; null without memory for them.
  std::unique_ptr<PackageParts> newParts() {
    std::unique_ptr<PackageParts> parts(new (std::nothrow) PackageParts);
    if (!parts) return parts;
    parts->keeper = settings_.keeper;
    charge_ = &parts->charge;
    charge_->gate = settings_.gate;
    return parts;
  }

  Result<void, Error> readLead(PackageParts& parts) {
    std::uint8_t lead[kLeadSize];
    const Request leadRequest = request(source_, lead, kLeadSize, interruption_);
    if (leadRequest.end == Request::End::kFailed || leadRequest.end == Request::End::kEndOfData) {
      return requestFailure(leadRequest);
    }
    if (leadRequest.end == Request::End::kShort) {
      return Error{ErrorKind::kTruncated, 0, "RPM lead section is incorrect length"};
    }
    ByteCursor cursor(lead);
    if (!startsWith(cursor.take(sizeof kLeadMagic), kLeadMagic)) {
      return Error{ErrorKind::kMalformed, 0, "RPM file descriptor is invalid"};
    }
    majorVersion_ = parts.majorVersion = cursor.readU8();
    minorVersion_ = parts.minorVersion = cursor.readU8();
    if (!isSupportedMajorVersion(majorVersion_)) {
      return Error{ErrorKind::kMalformed, 0, "unsupported RPM package version"};
    }
    return {};
  }

  // A failed request: the system's error, or the end of the data.
  Error requestFailure(const Request& failed) const {
    if (failed.end == Request::End::kFailed) {
      return Error{ErrorKind::kSystem, failed.error, systemErrorText("read", path_, failed.error)};
    }
    return Error{ErrorKind::kTruncated, 0, "EOF"};
  }

  // No memory for the buffer of the part about to be read: the read cannot be made.
  Error outOfMemory() const {
    return Error{ErrorKind::kOutOfMemory, ENOMEM, systemErrorText("read", path_, ENOMEM)};
  }

  // Failures inside a header structure carry the lead's version: "<text> (vM.m)".
  Error versioned(Error error) const {
    error.text.append(" (v")
        .append(std::to_string(majorVersion_))
        .append(".")
        .append(std::to_string(minorVersion_))
        .append(")");
    return error;
  }

  // A read request for a whole part; failures and end of data give their own text, a short
  // read gives shortText.
  Result<void, Error> readPart(std::uint8_t* buffer, std::size_t size, const char* shortText) {
    const Request part = request(source_, buffer, size, interruption_);
    switch (part.end) {
      case Request::End::kComplete:
        return {};
      case Request::End::kShort:
        return Error{ErrorKind::kTruncated, 0, shortText};
      default:
        return requestFailure(part);
    }
  }

  Result<void, Error> readStructure(StructureBytes& structure) {
    std::uint8_t record[kHeaderRecordSize];
    if (Result<void, Error> read =
            readPart(record, sizeof record, "RPM header section is incorrect length");
        !read) {
      return read;
    }
    ByteCursor cursor(record);
    if (!startsWith(cursor.take(sizeof kHeaderMagic), kHeaderMagic)) {
      return Error{ErrorKind::kMalformed, 0, "invalid RPM header descriptor"};
    }
    cursor.skip(kHeaderRecordUnexamined);
    const std::uint64_t entryCount = cursor.readU32();
    const std::uint64_t storeLength = cursor.readU32();
    if (Result<void, Error> body = readBody(structure, entryCount, storeLength); !body) {
      return body;
    }
    std::memcpy(structure.store.data() + recordOffset(storeLength), record, sizeof record);
    return skipPadding(structure.storeLength);
  }

  // The index and the store of a structure whose counts have been read, with their checks.
  Result<void, Error> readBody(StructureBytes& structure, std::uint64_t entryCount,
                               std::uint64_t storeLength) {
    if (storeLength > kMaxStoreLength) {
      return Error{ErrorKind::kLimitExceeded, 0, "RPM header section is incorrect length"};
    }
    const std::uint64_t indexBytes = entryCount * kIndexRecordSize;
    if (indexBytes > kMaxIndexBytes) {
      return Error{ErrorKind::kLimitExceeded, 0, "index count exceeds header size"};
    }

    structure.entryCount = static_cast<std::size_t>(entryCount);
    structure.storeLength = static_cast<std::uint32_t>(storeLength);
    if (!admit(static_cast<std::size_t>(indexBytes))) return outOfMemory();
    structure.index =
        ByteBuffer::allocate(static_cast<std::size_t>(indexBytes), settings_.keeper.get());
    if (!structure.index) return outOfMemory();
    if (Result<void, Error> read =
            readPart(structure.index.data(), static_cast<std::size_t>(indexBytes),
                     "index section is incorrect length");
        !read) {
      return read;
    }
    for (std::size_t i = 0; i < structure.entryCount; ++i) {
      if (recordAt(structure.index.data(), i).offset >= storeLength) {
        return Error{ErrorKind::kMalformed, 0, "index is out of range"};
      }
    }

    if (!admit(storeBufferSize(storeLength))) return outOfMemory();
    bool storeBacked = false;
    structure.store =
        ByteBuffer::allocate(storeBufferSize(storeLength), settings_.keeper.get(), &storeBacked);
    if (!structure.store) return outOfMemory();
    source_.buffersBacked(storeBacked);
    Result<void, Error> read = readPart(structure.store.data(), structure.storeLength,
                                        "header value store is incorrect length");
    source_.buffersBacked(false);
    if (!read) return read;
    return checkValues(structure);
  }

  // Every entry's values must lie inside the store, strings with their NUL bytes; the first
  // faulty entry in index order is reported, by its position counted from 1.
  static Result<void, Error> checkValues(const StructureBytes& structure) {
    const std::uint8_t* store = structure.store.data();
    const std::uint32_t storeLength = structure.storeLength;
    std::optional<NulCounter> nuls;
    std::uint64_t scanBudget = std::uint64_t{storeLength} + kNulScanSlack;
    for (std::size_t i = 0; i < structure.entryCount; ++i) {
      const IndexRecord record = recordAt(structure.index.data(), i);
      if (record.dataType > kLastDataType) {
        return Error{ErrorKind::kMalformed, 0, "unknown index data type"};
      }
      if (record.dataType == 0) continue;  // NULL: no values, whatever the count
      const std::uint64_t offset = record.offset;
      const std::uint64_t count = record.count;
      if (offset + count * kRangeWidths[record.dataType] > storeLength) {
        return entryFailure(kValueKinds[record.dataType], i);
      }
      if (kHoldsStrings[record.dataType]) {
        // count strings from the offset need count NUL bytes at or after it. Real entries
        // hold their own strings, so scanning them covers the store about once; the table
        // bounds the time for any other file.
        if (!nuls) {
          const std::optional<bool> enough =
              enoughNuls(store + offset, storeLength - offset, count, scanBudget);
          if (enough == true) continue;
          if (enough == false) return entryFailure("string", i);
          nuls.emplace(store, storeLength,
                       reinterpret_cast<std::uint32_t*>(structure.store.data() +
                                                        nulTableOffset(storeLength)));
        }
        if (!nuls->enoughFrom(record.offset, count)) return entryFailure("string", i);
      }
    }
    return {};
  }

  static Error entryFailure(const char* kind, std::size_t i) {
    return Error{
        ErrorKind::kMalformed, 0,
        std::string(kind) + " value for index " + std::to_string(i + 1) + " is out of range"};
  }

  Result<void, Error> skipPadding(std::uint32_t storeLength) {
    const std::size_t padding = storePadding(storeLength);
    if (padding == 0) return {};
    std::uint8_t discarded[8];
    const Request skip = request(source_, discarded, padding, interruption_);
    if (skip.end == Request::End::kComplete) return {};
    Error failure = skip.end == Request::End::kShort
                        ? Error{ErrorKind::kTruncated, 0,
                                "only " + std::to_string(skip.bytes) + " bytes returned"}
                        : requestFailure(skip);
    failure.text.insert(
        0, "Error seeking beyond header padding of " + std::to_string(padding) + " bytes: ");
    return failure;
  }

  // Asks the gate, if any, for a buffer's bytes; they are given back with the parts.
  bool admit(std::size_t bytes) {
    if (settings_.gate == nullptr || bytes == 0) return true;
    if (!settings_.gate->acquire(bytes)) return false;
    charge_->bytes += bytes;
    return true;
  }

  ByteSource& source_;
  std::string_view path_;
  const ReadSettings& settings_;
  Interruption* interruption_;
  GateCharge* charge_ = nullptr;
  std::uint8_t majorVersion_ = 0;
  std::uint8_t minorVersion_ = 0;
};

}  // namespace

std::size_t recordOffset(std::uint64_t storeLength) {
  return storeBufferSize(storeLength) - kHeaderRecordSize;
}

ReadOutcome MemorySpanSource::read(std::uint8_t* buffer, std::size_t size) {
  const std::size_t piece = std::min(size, bytes_.size());
  if (piece > 0) std::memcpy(buffer, bytes_.data(), piece);
  bytes_ = bytes_.subspan(piece);
  return {piece, 0};
}

Result<Package, Error> readPackage(ByteSource& source, std::string_view pathForMessages,
                                   const ReadSettings& settings, Interruption* interruption) {
  return PackageReader(source, pathForMessages, settings, interruption).read();
}

Result<Package, Error> readHeaderBlob(ByteSource& source, std::string_view pathForMessages,
                                      const ReadSettings& settings) {
  return PackageReader(source, pathForMessages, settings).readBlob();
}

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
