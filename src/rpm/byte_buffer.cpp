#include "rpm/byte_buffer.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

ByteBuffer ByteBuffer::allocate(std::size_t size) {
  ByteBuffer buffer;
  if (size < kHugePage) {
    buffer.data_ = new (std::nothrow) std::uint8_t[size];
    return buffer;
  }
  // One huge page more than asked, so that the buffer can start on a huge-page boundary.
  const std::size_t length = size + kHugePage;
  void* mapping =
      ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return buffer;
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(mapping) % kHugePage;
  buffer.data_ = static_cast<std::uint8_t*>(mapping) + (kHugePage - misalignment) % kHugePage;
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
  if (mapping_ != nullptr) {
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
