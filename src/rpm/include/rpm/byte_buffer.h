// Uninitialised memory for the bytes an open reads and keeps (index, store) and for its
// scratch tables.
//
// Large buffers (2 MiB and more) are mapped on their own and asked to be backed by huge
// pages: a store read fresh into 32 MiB of small pages spends most of its time faulting them
// in. Pages are only backed once written, so a buffer costs memory for the bytes actually read
// into it (plus at most one huge page). A BufferKeeper holds one freed mapping and hands it out
// again for a buffer that fits, its pages backed already; with a keeper, buffers of 256 KiB
// and more are mapped for themselves too, so that it can keep them. A failed allocation gives an
// empty buffer; nothing throws.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

// The one freed large mapping that a Reader keeps for its next open, up to a limit. The
// buffers it hands out come back to it when they are freed, from whatever thread frees them,
// so it must outlive them: the Reader and each Package's parts share it, through
// KeeperReference.
class BufferKeeper {
 public:
  // Keeps mappings of buffers of up to maxBytes.
  explicit BufferKeeper(std::size_t maxBytes);
  BufferKeeper(const BufferKeeper&) = delete;
  BufferKeeper& operator=(const BufferKeeper&) = delete;
  ~BufferKeeper();

  // The kept mapping, when it is at least length bytes long; it is no longer kept.
  bool take(std::size_t length, void*& mapping, std::size_t& mappingLength);
  // Keeps a freed mapping when it fits and is larger than the one kept (the larger of the two
  // is the more useful to keep), and unmaps the other.
  void offer(void* mapping, std::size_t length);

 private:
  friend class KeeperReference;

  std::mutex mutex_;
  void* mapping_ = nullptr;
  std::size_t length_ = 0;
  std::size_t limit_;
  std::atomic<std::size_t> references_{0};
};

// A counted reference to a BufferKeeper, which is deleted with its last reference. Taking
// one allocates nothing, so sharing a keeper cannot fail.
class KeeperReference {
 public:
  KeeperReference() = default;
  // Takes the first reference to a keeper just made with new; null makes an empty reference.
  static KeeperReference adopt(BufferKeeper* keeper) { return KeeperReference(keeper); }
  KeeperReference(const KeeperReference& other) : KeeperReference(other.keeper_) {}
  KeeperReference& operator=(const KeeperReference& other) {
    KeeperReference copy(other);
    std::swap(keeper_, copy.keeper_);
    return *this;
  }
  ~KeeperReference() {
    if (keeper_ != nullptr && keeper_->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete keeper_;
    }
  }
  BufferKeeper* get() const { return keeper_; }

 private:
  explicit KeeperReference(BufferKeeper* keeper) : keeper_(keeper) {
    if (keeper_ != nullptr) keeper_->references_.fetch_add(1, std::memory_order_relaxed);
  }
  BufferKeeper* keeper_ = nullptr;
};

class ByteBuffer {
 public:
  ByteBuffer() = default;
  // keeper, when given, may supply the memory, and takes it back when the buffer is freed.
  // reused, when given, tells whether the memory is the mapping kept from an earlier buffer,
  // its pages backed already.
  static ByteBuffer allocate(std::size_t size, BufferKeeper* keeper = nullptr,
                             bool* reused = nullptr);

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
  BufferKeeper* keeper_ = nullptr;
};

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
