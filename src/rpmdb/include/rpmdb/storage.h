// The bytes of one database file, open read-only or in memory, read at offsets: the one
// place where the database readers touch their input. Every read names its offset and size,
// checked against the size the file had when it was opened; a read past it is a truncation.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pkgpeek/result.h"
#include "pkgpeek/rpm/error.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpmdb::detail {

// A buffer that grows without throwing: a size it cannot have is a kOutOfMemory failure.
class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& other) noexcept
      : bytes_(std::move(other.bytes_)), capacity_(std::exchange(other.capacity_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  Result<void, rpm::Error> ensure(std::size_t size);
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
};

class Storage {
 public:
  // An empty storage (a WAL that is not there).
  Storage() = default;
  // Takes an open file descriptor, which must be a regular file, read-only.
  static Result<Storage, Failure> ofDescriptor(int fd, std::string shownAs);
  static Storage ofBytes(std::span<const std::uint8_t> bytes, std::string shownAs);

  Storage(Storage&& other) noexcept;
  Storage& operator=(Storage&& other) noexcept;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();

  std::uint64_t size() const { return size_; }
  const std::string& name() const { return name_; }
  // Reads exactly size bytes at offset into out; a file is read through a window of
  // kWindowBytes, so that pages read in file order cost one request per window.
  Result<void, rpm::Error> read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const;

  static constexpr std::size_t kWindowBytes = std::size_t{256} << 10;

 private:
  Result<void, rpm::Error> readDirect(std::uint64_t offset, std::uint8_t* out,
                                      std::size_t size) const;

  int fd_ = -1;
  std::span<const std::uint8_t> bytes_;
  std::uint64_t size_ = 0;
  std::string name_;
  // The window: window_ holds windowBytes_ bytes of the file from windowStart_ (none yet when
  // windowBytes_ is 0; without memory for it, every read goes to the file).
  mutable Buffer window_;
  mutable std::uint64_t windowStart_ = 0;
  mutable std::size_t windowBytes_ = 0;
};

// Little-endian and big-endian numbers from bytes known to be there.
inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
inline std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

// The largest header blob that the reader can open: the counts, an index and a store at their
// limits. A record that claims more is damaged.
constexpr std::uint64_t kMaxBlobBytes = 8 + 2 * std::uint64_t{33554432};

// Failures of a record: damage (kMalformed) or a part that ends early (kTruncated).
inline rpm::Error damaged(std::string text) {
  return rpm::Error{rpm::ErrorKind::kMalformed, 0, std::move(text)};
}

}  // namespace rpmdb::detail
}  // namespace v0
}  // namespace pkgpeek
