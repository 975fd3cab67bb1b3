// Uninitialised memory for the bytes an open reads and keeps (index, store) and for its
// scratch tables.
//
// Large buffers are mapped on their own and asked to be backed by huge pages: a store read
// fresh into 32 MiB of small pages spends most of its time faulting them in. Pages are only
// backed once written, so a buffer costs memory for the bytes actually read into it (plus at
// most one huge page). A thread that called keepFreedBuffers keeps one freed mapping and hands
// it out again for a buffer that fits, its pages backed already. A failed allocation gives an
// empty buffer; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  // reused, when given, tells whether the memory is the mapping kept from an earlier buffer,
  // its pages backed already.
  static ByteBuffer allocate(std::size_t size, bool* reused = nullptr);

  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { release(); }

  // nullptr only when the allocation failed (a buffer of size 0 has a valid pointer).
  std::uint8_t* data() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  void* mapping_ = nullptr;
  std::size_t mappingLength_ = 0;
};

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
