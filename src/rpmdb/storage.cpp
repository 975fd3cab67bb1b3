/*
 * Gives bounds-checked random reads over a package database that is either an open regular file or
 * a span of bytes already in memory. A negative fd_ selects the memory form, so every read first
 * checks the range against size_ and then branches on fd_. File reads go through a window that
 * const reads refill, so reads of one object from several threads need outside locking. The size
 * is taken once, when the storage is made.
 */
#include "rpmdb/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "base/system_error_text.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpmdb::detail {

// Owns fd from the call on: both failure paths close it, so the caller must not.
Result<Storage, Failure> Storage::ofDescriptor(int fd, std::string shownAs) {
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return Failure{systemErrorText("stat", shownAs, error)};
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return Failure{"open " + shownAs + ": not a regular file"};
  }
  Storage storage;
  storage.fd_ = fd;
  storage.size_ = static_cast<std::uint64_t>(status.st_size);
  storage.name_ = std::move(shownAs);
  return storage;
}

Storage Storage::ofBytes(std::span<const std::uint8_t> bytes, std::string shownAs) {
  Storage storage;
  storage.bytes_ = bytes;
  storage.size_ = bytes.size();
  storage.name_ = std::move(shownAs);
  return storage;
}

// The source gives up its descriptor, so only one destructor closes it, and its window is marked
// empty because the buffer has moved away.
Storage::Storage(Storage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      bytes_(other.bytes_),
      size_(other.size_),
      name_(std::move(other.name_)),
      window_(std::move(other.window_)),
      windowStart_(other.windowStart_),
      windowBytes_(std::exchange(other.windowBytes_, 0)) {}

Storage& Storage::operator=(Storage&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    bytes_ = other.bytes_;
    size_ = other.size_;
    name_ = std::move(other.name_);
    window_ = std::move(other.window_);
    windowStart_ = other.windowStart_;
    windowBytes_ = std::exchange(other.windowBytes_, 0);
  }
  return *this;
}

Storage::~Storage() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, rpm::Error> Storage::read(std::uint64_t offset, std::uint8_t* out,
                                       std::size_t size) const {
  // Subtracting avoids the overflow that offset + size could hit. With size_ 100, offset 90 and
  // size 20 fail, since 20 > 10; offset 100 with size 0 passes.
  if (offset > size_ || size > size_ - offset) {
    return rpm::Error{rpm::ErrorKind::kTruncated, 0,
                      "offset " + std::to_string(offset) + " is past the end of " + name_};
  }
  if (fd_ < 0) {
    if (size != 0) std::memcpy(out, bytes_.data() + offset, size);
    return {};
  }
  // Pages are mostly read in file order (overflow chains, bucket chains, blobs): a window of
  // the file read in one request serves the next pages without a system call each.
  if (size <= kWindowBytes && window_.ensure(kWindowBytes)) {
    if (offset < windowStart_ || offset + size > windowStart_ + windowBytes_) {
      // Never less than size, as both limits were checked against it, so the copy below stays
      // inside the window.
      const std::size_t wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, size_ - offset));
      // A failed refill may have overwritten part of the buffer, so the old range must stop
      // matching first.
      windowBytes_ = 0;
      if (Result<void, rpm::Error> filled = readDirect(offset, window_.data(), wanted); !filled) {
        return filled;
      }
      windowStart_ = offset;
      windowBytes_ = wanted;
    }
    std::memcpy(out, window_.data() + (offset - windowStart_), size);
    return {};
  }
  // Also the fallback when the window cannot be allocated; that is no error.
  return readDirect(offset, out, size);
}

Result<void, rpm::Error> Storage::readDirect(std::uint64_t offset, std::uint8_t* out,
                                             std::size_t size) const {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return rpm::Error{rpm::ErrorKind::kSystem, errno, systemErrorText("read", name_, errno)};
    }
    // The range lay within the size recorded at opening, so an early end means the file changed.
    if (got == 0) {
      return rpm::Error{rpm::ErrorKind::kTruncated, 0, "read " + name_ + ": the file shrank"};
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// Growing discards the old contents; on failure the old buffer stays.
Result<void, rpm::Error> Buffer::ensure(std::size_t size) {
  if (size <= capacity_) return {};
  std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[size]);
  if (!grown) {
    return rpm::Error{rpm::ErrorKind::kOutOfMemory, ENOMEM, "cannot allocate memory"};
  }
  bytes_ = std::move(grown);
  capacity_ = size;
  return {};
}

}  // namespace rpmdb::detail
}  // namespace v0
}  // namespace pkgpeek
