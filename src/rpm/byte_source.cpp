#include "rpm/byte_source.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

namespace {

// Below this many bytes the page faults cost less than the extra call.
constexpr std::size_t kPopulateFrom = 16384;
constexpr std::uintptr_t kPage = 4096;

// Backs the whole pages inside [start, start + size) with writable memory. Advice only: where
// the kernel cannot, the read faults the pages in as usual.
void populate(std::uint8_t* start, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  // The offsets of the first and past the last whole page from start.
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(start);
  const std::size_t first = (kPage - address % kPage) % kPage;
  const std::size_t end = size - (address + size) % kPage;
  if (size >= kPage && end > first) ::madvise(start + first, end - first, MADV_POPULATE_WRITE);
#else
  static_cast<void>(start);
  static_cast<void>(size);
#endif
}

// Of size bytes wanted, those that the file's remaining `unread` bytes can fill.
std::size_t fillable(std::uint64_t unread, std::size_t size) {
  return unread < size ? static_cast<std::size_t>(unread) : size;
}

// Takes got bytes read from the file's remaining `unread`.
void consume(std::uint64_t& unread, std::size_t got) {
  unread -= std::min<std::uint64_t>(got, unread);
}

}  // namespace

ReadOutcome FileDescriptorSource::read(std::uint8_t* buffer, std::size_t size) {
  const std::size_t wanted = fillable(unread_, size);
  if (wanted >= kPopulateFrom && !buffersBacked_) populate(buffer, wanted);
  const ssize_t got = ::read(fd_, buffer, size);
  if (got < 0) return {0, errno};
  consume(unread_, static_cast<std::size_t>(got));
  return {static_cast<std::size_t>(got), 0};
}

bool ReadAheadSource::start() {
  ssize_t got;
  do {
    got = ::read(fd_, ahead_.data(), ahead_.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) return false;
  held_ = static_cast<std::size_t>(got);
  more_ = held_ == ahead_.size();
  const bool asPromised = held_ == fillable(unread_, ahead_.size());
  consume(unread_, held_);
  return asPromised;
}

ReadOutcome ReadAheadSource::read(std::uint8_t* buffer, std::size_t size) {
  const std::size_t taken = std::min(size, held_ - position_);
  if (taken > 0) std::memcpy(buffer, ahead_.data() + position_, taken);
  position_ += taken;
  if (taken == size || !more_) return {taken, 0};

  const std::size_t rest = size - taken;
  const std::size_t wanted = fillable(unread_, rest);
  if (wanted >= kPopulateFrom && !buffersBacked_) populate(buffer + taken, wanted);
  iovec targets[2] = {{buffer + taken, rest}, {ahead_.data(), ahead_.size()}};
  ssize_t got;
  // Bytes taken from ahead are delivered already: an interruption must not lose them.
  do {
    got = ::readv(fd_, targets, 2);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // As one read of the whole request: the bytes before the failure, or the failure.
    const int error = errno;
    more_ = false;
    held_ = position_ = 0;
    return taken > 0 ? ReadOutcome{taken, 0} : ReadOutcome{0, error};
  }
  const auto total = static_cast<std::size_t>(got);
  consume(unread_, total);
  const std::size_t delivered = std::min(total, rest);
  held_ = total - delivered;
  position_ = 0;
  more_ = total == rest + ahead_.size();
  return {taken + delivered, 0};
}

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
