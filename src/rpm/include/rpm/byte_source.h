// Where the package reader's bytes come from: one read request at a time.
//
// The reader asks its source for each part of a package (lead, header record, index, store,
// padding) in a single request and takes whatever that request returns; a source never
// gathers a remainder on its own. A source reports an interrupted request as EINTR, and the
// reader asks again (unless the open's Interruption ends it); every other error ends the open.
// Tests and fuzzers drive the reader through their own sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

// How one read request ended. error != 0: the request failed with that errno (bytes is
// ignored). Otherwise `bytes` bytes, at most the size asked, were delivered; 0 is the end of
// the data.
struct ReadOutcome {
  std::size_t bytes;
  int error;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual ReadOutcome read(std::uint8_t* buffer, std::size_t size) = 0;
  // Whether the buffers of the requests that follow have their pages backed already (memory
  // reused from an earlier open), so that asking the kernel to back them would be wasted.
  void buffersBacked(bool backed) { buffersBacked_ = backed; }

 protected:
  bool buffersBacked_ = false;
};

// Reads from a file descriptor that it does not own: exactly one read(2) per request.
//
// Given the size of the regular file it reads from the start, it first asks the kernel to
// back a large request's buffer with pages in one call, as far as the rest of the file can
// fill it: one call instead of a page fault per page. What a file claims cannot raise that
// beyond the bytes it holds.
class FileDescriptorSource final : public ByteSource {
 public:
  explicit FileDescriptorSource(int fd, std::uint64_t fileSize = 0) : fd_(fd), unread_(fileSize) {}
  ReadOutcome read(std::uint8_t* buffer, std::size_t size) override;

 private:
  int fd_;
  std::uint64_t unread_;  // file bytes not yet delivered, by the size given
};

// Reads a regular file from its start with as few read(2) calls as its parts allow, through a
// buffer of the caller's: start() reads as much as the buffer holds; requests take their bytes
// from there, and a request that runs past them reads its remainder straight into its own
// buffer, together with the next bufferful, in one readv(2). What each request delivers is
// what one read(2) of it would deliver from a file that does not change while it is read.
class ReadAheadSource final : public ByteSource {
 public:
  // fileSize: the size the open file's status gives. ahead must not be empty.
  ReadAheadSource(int fd, std::uint64_t fileSize, std::span<std::uint8_t> ahead)
      : fd_(fd), unread_(fileSize), ahead_(ahead) {}

  // The first read. False when it failed or did not deliver what the status promised (the
  // file changed size, or the file system returned a short read): the file's offset is then
  // wherever the read left it, and its bytes are to be read again in plain requests.
  bool start();
  ReadOutcome read(std::uint8_t* buffer, std::size_t size) override;

 private:
  int fd_;
  std::uint64_t unread_;  // file bytes not yet read, by the size given
  std::span<std::uint8_t> ahead_;
  std::size_t held_ = 0;      // bytes read into ahead_ by the last call
  std::size_t position_ = 0;  // of them, those delivered
  bool more_ = false;         // whether that call filled all it asked for: the file may go on
};

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
