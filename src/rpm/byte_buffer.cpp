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
// With a keeper, buffers from this size are mapped for themselves too, so that a Reader that
// opens large headers one after another (a database's records) reads them into pages backed
// already rather than into fresh ones; smaller ones come from the heap.
constexpr std::size_t kKeptFrom = std::size_t{256} << 10;

// The first huge-page boundary in a mapping of a large buffer.
std::uint8_t* alignedStart(void* mapping) {
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(mapping) % kHugePage;
  return static_cast<std::uint8_t*>(mapping) + (kHugePage - misalignment) % kHugePage;
}

}  // namespace

// Room for the alignment to a huge page that every large buffer is mapped with.
BufferKeeper::BufferKeeper(std::size_t maxBytes)
    : limit_(maxBytes == 0                     ? 0
             : maxBytes > SIZE_MAX - kHugePage ? SIZE_MAX
                                               : maxBytes + kHugePage) {}

BufferKeeper::~BufferKeeper() {
  if (mapping_ != nullptr) ::munmap(mapping_, length_);
}

bool BufferKeeper::take(std::size_t length, void*& mapping, std::size_t& mappingLength) {
  const std::lock_guard lock(mutex_);
  if (mapping_ == nullptr || length_ < length) return false;
  mapping = std::exchange(mapping_, nullptr);
  mappingLength = std::exchange(length_, 0);
  return true;
}

void BufferKeeper::offer(void* mapping, std::size_t length) {
  void* dropped = mapping;
  std::size_t droppedLength = length;
  {
    const std::lock_guard lock(mutex_);
    if (length <= limit_ && length > length_) {
      std::swap(dropped, mapping_);
      std::swap(droppedLength, length_);
    }
  }
  if (dropped != nullptr) ::munmap(dropped, droppedLength);
}

ByteBuffer ByteBuffer::allocate(std::size_t size, BufferKeeper* keeper, bool* reused) {
  ByteBuffer buffer;
  if (reused != nullptr) *reused = false;
  const bool huge = size >= kHugePage;
  if (!huge && (keeper == nullptr || size < kKeptFrom)) {
    buffer.data_ = new (std::nothrow) std::uint8_t[size];
    return buffer;
  }
  // A huge buffer is mapped with one huge page more than asked, so that it can start on a
  // huge-page boundary.
  if (huge && size > SIZE_MAX - kHugePage) return buffer;
  const std::size_t length = huge ? size + kHugePage : size;
  const auto start = [huge](void* mapping) {
    return huge ? alignedStart(mapping) : static_cast<std::uint8_t*>(mapping);
  };
  buffer.keeper_ = keeper;
  if (keeper != nullptr && keeper->take(length, buffer.mapping_, buffer.mappingLength_)) {
    buffer.data_ = start(buffer.mapping_);
    if (reused != nullptr) *reused = true;  // its pages (huge ones if asked) backed already
    return buffer;
  }
  void* mapping =
      ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return buffer;
  buffer.data_ = start(mapping);
  buffer.mapping_ = mapping;
  buffer.mappingLength_ = length;
  // Advice only: without huge pages the buffer still works, with more page faults.
  if (huge) ::madvise(buffer.data_, size, MADV_HUGEPAGE);
  return buffer;
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mappingLength_(std::exchange(other.mappingLength_, 0)),
      keeper_(std::exchange(other.keeper_, nullptr)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mappingLength_ = std::exchange(other.mappingLength_, 0);
    keeper_ = std::exchange(other.keeper_, nullptr);
  }
  return *this;
}

void ByteBuffer::release() {
  if (mapping_ != nullptr && keeper_ != nullptr) {
    keeper_->offer(mapping_, mappingLength_);
  } else if (mapping_ != nullptr) {
    ::munmap(mapping_, mappingLength_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  mapping_ = nullptr;
  keeper_ = nullptr;
}

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
