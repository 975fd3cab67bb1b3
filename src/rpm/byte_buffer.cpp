#include "rpm/byte_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// The one mapping a thread keeps for its next large buffer, when keepFreedBuffers allows it.
struct KeptMapping {
  void* mapping = nullptr;
  std::size_t length = 0;
  std::size_t limit = 0;  // the largest mapping kept; 0 keeps none

  KeptMapping() = default;
  KeptMapping(const KeptMapping&) = delete;
  KeptMapping& operator=(const KeptMapping&) = delete;
  ~KeptMapping() { drop(); }

  void drop() {
    if (mapping != nullptr) ::munmap(mapping, length);
    mapping = nullptr;
    length = 0;
  }
};

thread_local KeptMapping kept;

// The first huge-page boundary in a mapping of a large buffer.
std::uint8_t* alignedStart(void* mapping) {
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(mapping) % kHugePage;
  return static_cast<std::uint8_t*>(mapping) + (kHugePage - misalignment) % kHugePage;
}

}  // namespace

void keepFreedBuffers(std::size_t maxBytes) {
  // Room for the alignment to a huge page that every large buffer is mapped with.
  kept.limit = maxBytes == 0                     ? 0
               : maxBytes > SIZE_MAX - kHugePage ? SIZE_MAX
                                                 : maxBytes + kHugePage;
  if (kept.length > kept.limit) kept.drop();
}

ByteBuffer ByteBuffer::allocate(std::size_t size, bool* reused) {
  ByteBuffer buffer;
  if (reused != nullptr) *reused = false;
  if (size < kHugePage) {
    buffer.data_ = new (std::nothrow) std::uint8_t[size];
    return buffer;
  }
  // One huge page more than asked, so that the buffer can start on a huge-page boundary.
  if (size > SIZE_MAX - kHugePage) return buffer;
  const std::size_t length = size + kHugePage;
  if (kept.mapping != nullptr && kept.length >= length) {
    buffer.mapping_ = std::exchange(kept.mapping, nullptr);
    buffer.mappingLength_ = std::exchange(kept.length, 0);
    buffer.data_ = alignedStart(buffer.mapping_);
    if (reused != nullptr) *reused = true;  // its huge pages asked for, and backed, already
    return buffer;
  }
  void* mapping =
      ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return buffer;
  buffer.data_ = alignedStart(mapping);
  buffer.mapping_ = mapping;
  buffer.mappingLength_ = length;
  // Advice only: without huge pages the buffer still works, with more page faults.
  ::madvise(buffer.data_, size, MADV_HUGEPAGE);
  return buffer;
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mappingLength_(std::exchange(other.mappingLength_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mappingLength_ = std::exchange(other.mappingLength_, 0);
  }
  return *this;
}

void ByteBuffer::release() {
  if (mapping_ != nullptr && mappingLength_ <= kept.limit && mappingLength_ > kept.length) {
    // The larger of the two is the more useful to keep.
    kept.drop();
    kept.mapping = mapping_;
    kept.length = mappingLength_;
  } else if (mapping_ != nullptr) {
    ::munmap(mapping_, mappingLength_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  mapping_ = nullptr;
}

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
