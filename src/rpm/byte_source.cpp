#include "rpm/byte_source.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

}  // namespace

ReadOutcome FileDescriptorSource::read(std::uint8_t* buffer, std::size_t size) {
  const std::size_t fillable = unread_ < size ? static_cast<std::size_t>(unread_) : size;
  if (fillable >= kPopulateFrom) populate(buffer, fillable);
  const ssize_t got = ::read(fd_, buffer, size);
  if (got < 0) return {0, errno};
  unread_ -= static_cast<std::size_t>(got) < unread_ ? static_cast<std::uint64_t>(got) : unread_;
  return {static_cast<std::size_t>(got), 0};
}

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
