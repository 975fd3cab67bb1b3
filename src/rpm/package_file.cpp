#include "rpm/package_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/byte_cursor.h"
#include "rpm/system_error.h"

namespace pkgpeek::rpm {

namespace {

// Lead: 96 bytes; bytes 0-3 the magic ED AB EE DB, byte 4 the major and byte 5 the minor
// version. Nothing else of it is consulted.
constexpr std::size_t kLeadSize = 96;
constexpr std::uint8_t kLeadMagic[] = {0xED, 0xAB, 0xEE, 0xDB};

// Header record: 16 bytes; bytes 0-2 the magic 8E AD E8, byte 3 a version and bytes 4-7
// unexamined, bytes 8-11 the index count and bytes 12-15 the store length (big-endian).
// Then the index (index count records of 16 bytes: tag, data type, offset, count, each
// big-endian 32-bit), the store, and padding to a multiple of 8 store bytes.
constexpr std::size_t kHeaderRecordSize = 16;
constexpr std::uint8_t kHeaderMagic[] = {0x8E, 0xAD, 0xE8};
constexpr std::size_t kIndexRecordSize = 16;
constexpr std::uint64_t kMaxStoreLength = 33554432;
constexpr std::uint64_t kMaxIndexBytes = 33554432;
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

Request request(ByteSource& source, std::uint8_t* buffer, std::size_t size) {
  if (size == 0) return {Request::End::kComplete, 0, 0};
  for (;;) {
    const ReadOutcome outcome = source.read(buffer, size);
    if (outcome.error == EINTR) continue;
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
  // Counts the NULs of a new store, reusing the table of an earlier one when it is big
  // enough. False if the table cannot be allocated.
  bool build(const std::uint8_t* store, std::size_t length) {
    // One count per whole or partial block, and one past the last block.
    const std::size_t entries = length / 64 + 2;
    if (entries > capacity_) {
      tableBuffer_ = ByteBuffer::allocate(entries * sizeof(std::uint32_t));
      capacity_ = tableBuffer_ ? entries : 0;
      if (capacity_ == 0) return false;
      before_ = reinterpret_cast<std::uint32_t*>(tableBuffer_.data());
    }
    const std::size_t whole = length / 64;
    std::uint32_t seen = 0;
    for (std::size_t block = 0; block < whole; ++block) {
      before_[block] = seen;
      seen += nulsInBlock(store + block * 64);
    }
    before_[whole] = seen;
    for (std::size_t at = whole * 64; at < length; ++at) seen += store[at] == 0;
    before_[whole + 1] = seen;
    store_ = store;
    length_ = length;
    total_ = seen;
    return true;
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
  ByteBuffer tableBuffer_;
  std::uint32_t* before_ = nullptr;
  std::size_t capacity_ = 0;
  const std::uint8_t* store_ = nullptr;
  std::size_t length_ = 0;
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
// crafted files) use the budget up, and then the NUL-count table answers.
constexpr std::uint64_t kNulScanSlack = 65536;

struct RawStructure {
  ByteBuffer index;
  std::size_t entryCount;
  ByteBuffer store;
  std::uint32_t storeLength;
};

// The parts of a package as read and checked, before they become a PackageView.
struct RawPackage {
  RawStructure signature;
  RawStructure header;
  std::uint8_t majorVersion;
  std::uint8_t minorVersion;
};

// Reads and checks the lead and both header structures from one source.
class PackageReader {
 public:
  PackageReader(ByteSource& source, std::string_view path) : source_(source), path_(path) {}

  Result<RawPackage> read() {
    std::uint8_t lead[kLeadSize];
    const Request leadRequest = request(source_, lead, kLeadSize);
    if (leadRequest.end == Request::End::kFailed || leadRequest.end == Request::End::kEndOfData) {
      return Failure{requestFailureText(leadRequest)};
    }
    if (leadRequest.end == Request::End::kShort) {
      return Failure{"RPM lead section is incorrect length"};
    }
    if (std::memcmp(lead, kLeadMagic, sizeof kLeadMagic) != 0) {
      return Failure{"RPM file descriptor is invalid"};
    }
    majorVersion_ = lead[4];
    minorVersion_ = lead[5];
    if (majorVersion_ != 3 && majorVersion_ != 4) {
      return Failure{"unsupported RPM package version"};
    }

    Result<RawStructure> signature = readStructure();
    if (!signature) return Failure{std::move(signature).error()};
    Result<RawStructure> header = readStructure();
    if (!header) return Failure{std::move(header).error()};
    return RawPackage{std::move(signature).value(), std::move(header).value(), majorVersion_,
                      minorVersion_};
  }

 private:
  std::string requestFailureText(const Request& failed) const {
    if (failed.end == Request::End::kFailed) return systemErrorText("read", path_, failed.error);
    return "EOF";
  }

  // Failures inside a header structure carry the lead's version: "<text> (vM.m)".
  Failure versioned(std::string text) const {
    text.append(" (v")
        .append(std::to_string(majorVersion_))
        .append(".")
        .append(std::to_string(minorVersion_))
        .append(")");
    return Failure{std::move(text)};
  }

  // A read request for a whole part; failures and end of data give their own text, a short
  // read gives shortText.
  std::optional<Failure> readPart(std::uint8_t* buffer, std::size_t size, const char* shortText) {
    const Request part = request(source_, buffer, size);
    switch (part.end) {
      case Request::End::kComplete:
        return std::nullopt;
      case Request::End::kShort:
        return versioned(shortText);
      default:
        return versioned(requestFailureText(part));
    }
  }

  Result<RawStructure> readStructure() {
    std::uint8_t record[kHeaderRecordSize];
    if (auto failure = readPart(record, sizeof record, "RPM header section is incorrect length")) {
      return *failure;
    }
    if (std::memcmp(record, kHeaderMagic, sizeof kHeaderMagic) != 0) {
      return versioned("invalid RPM header descriptor");
    }
    const std::uint64_t entryCount = readBigEndian32(record + 8);
    const std::uint64_t storeLength = readBigEndian32(record + 12);
    if (storeLength > kMaxStoreLength) return versioned("RPM header section is incorrect length");
    const std::uint64_t indexBytes = entryCount * kIndexRecordSize;
    if (indexBytes > kMaxIndexBytes) return versioned("index count exceeds header size");

    RawStructure raw{ByteBuffer::allocate(indexBytes), entryCount, ByteBuffer(),
                     static_cast<std::uint32_t>(storeLength)};
    if (!raw.index) return versioned(systemErrorText("read", path_, ENOMEM));
    if (auto failure =
            readPart(raw.index.data(), indexBytes, "index section is incorrect length")) {
      return *failure;
    }
    for (std::size_t i = 0; i < entryCount; ++i) {
      if (readBigEndian32(raw.index.data() + i * kIndexRecordSize + 8) >= storeLength) {
        return versioned("index is out of range");
      }
    }

    raw.store = ByteBuffer::allocate(storeLength);
    if (!raw.store) return versioned(systemErrorText("read", path_, ENOMEM));
    if (auto failure =
            readPart(raw.store.data(), storeLength, "header value store is incorrect length")) {
      return *failure;
    }
    if (auto failure = checkValues(raw)) return *failure;
    if (auto failure = skipPadding(raw.storeLength)) return *failure;
    return raw;
  }

  // Every entry's values must lie inside the store, strings with their NUL bytes; the first
  // faulty entry in index order is reported, by its position counted from 1.
  std::optional<Failure> checkValues(const RawStructure& raw) {
    bool nulsCounted = false;
    std::uint64_t scanBudget = std::uint64_t{raw.storeLength} + kNulScanSlack;
    for (std::size_t i = 0; i < raw.entryCount; ++i) {
      const std::uint8_t* record = raw.index.data() + i * kIndexRecordSize;
      const std::uint32_t type = readBigEndian32(record + 4);
      if (type > kLastDataType) return versioned("unknown index data type");
      if (type == 0) continue;  // NULL: no values, whatever the count
      const std::uint64_t offset = readBigEndian32(record + 8);
      const std::uint64_t count = readBigEndian32(record + 12);
      if (offset + count * kRangeWidths[type] > raw.storeLength) {
        return entryFailure(kValueKinds[type], i);
      }
      if (kHoldsStrings[type]) {
        // count strings from the offset need count NUL bytes at or after it. Real entries
        // hold their own strings, so scanning them covers the store about once; the table
        // bounds the time for any other file.
        if (!nulsCounted) {
          const std::optional<bool> enough =
              enoughNuls(raw.store.data() + offset, raw.storeLength - offset, count, scanBudget);
          if (enough == true) continue;
          if (enough == false) return entryFailure("string", i);
          if (!nuls_.build(raw.store.data(), raw.storeLength)) {
            return versioned(systemErrorText("read", path_, ENOMEM));
          }
          nulsCounted = true;
        }
        if (!nuls_.enoughFrom(static_cast<std::uint32_t>(offset), count)) {
          return entryFailure("string", i);
        }
      }
    }
    return std::nullopt;
  }

  Failure entryFailure(const char* kind, std::size_t i) const {
    return versioned(std::string(kind) + " value for index " + std::to_string(i + 1) +
                     " is out of range");
  }

  std::optional<Failure> skipPadding(std::uint32_t storeLength) {
    if (storeLength % 8 == 0) return std::nullopt;
    const std::size_t padding = 8 - storeLength % 8;
    std::uint8_t discarded[8];
    const Request skip = request(source_, discarded, padding);
    if (skip.end == Request::End::kComplete) return std::nullopt;
    std::string text =
        "Error seeking beyond header padding of " + std::to_string(padding) + " bytes: ";
    if (skip.end == Request::End::kShort) {
      text.append("only ").append(std::to_string(skip.bytes)).append(" bytes returned");
    } else {
      text.append(requestFailureText(skip));
    }
    return versioned(std::move(text));
  }

  ByteSource& source_;
  std::string_view path_;
  // Built only for a structure whose string entries overran the scan budget; shared by both.
  NulCounter nuls_;
  std::uint8_t majorVersion_ = 0;
  std::uint8_t minorVersion_ = 0;
};

// Closes the package file on every way out; a failed close is of no consequence to a reader.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

Result<PackageView> readPackage(ByteSource& source, std::string_view pathForMessages) {
  Result<RawPackage> raw = PackageReader(source, pathForMessages).read();
  if (!raw) return Failure{std::move(raw).error()};
  auto toStructure = [](RawStructure& parts) {
    return HeaderStructure(std::move(parts.index), parts.entryCount, std::move(parts.store),
                           parts.storeLength);
  };
  return PackageView(toStructure(raw->signature), toStructure(raw->header), raw->majorVersion,
                     raw->minorVersion);
}

Result<PackageView> openPackage(std::string_view path) {
  const std::string pathText(path);
  // The system cannot take a name with a NUL byte in it.
  if (pathText.find('\0') != std::string::npos) {
    return Failure{systemErrorText("stat", path, EINVAL)};
  }
  struct stat status;
  if (::stat(pathText.c_str(), &status) != 0) {
    return Failure{systemErrorText("stat", path, errno)};
  }
  int fd;
  do {
    fd = ::open(pathText.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failure{systemErrorText("open", path, errno)};
  const FileCloser closer(fd);
  // The size is known only for a regular file; it only lets large reads skip page faults.
  FileDescriptorSource source(fd, S_ISREG(status.st_mode) && status.st_size > 0
                                      ? static_cast<std::uint64_t>(status.st_size)
                                      : 0);
  return readPackage(source, path);
}

}  // namespace pkgpeek::rpm
