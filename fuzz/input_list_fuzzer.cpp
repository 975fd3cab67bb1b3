// The batch input list reader against a plain split of the list at its separators.
//
// Input: byte 0 is the mode: bit 0 separates entries with NUL bytes instead of line feeds;
// bit 1 feeds the list through a pipe, one piece of byte 1 + 1 bytes (more for long lists)
// before each read, instead of from a memory file holding all of it; bit 2 has the sink
// stop after byte 2 + 1 entries; bit 3 repeats a chunk of the list: bytes 3 and 4 are the
// lengths of the bytes before the chunk and of the chunk, bytes 5 and 6 the big-endian
// repeat count, so that small inputs reach entries of a mebibyte (a chunk without separators
// is repeated up to a little past that, one with separators up to 4 KiB). The rest is the
// list.
//
// Properties:
//  - the entries handed on are exactly the non-empty pieces between separators, in order (the
//    last piece needs no separator after it), each a package path without the separator;
//  - a piece of more than a mebibyte ends the list with ENAMETOOLONG, the entries before it
//    handed on; no other failure occurs;
//  - a sink that says stop is given nothing more, and the listing then ends without failure;
//  - otherwise the list is read to its end, and every read of the pipe is announced to the
//    sink first (a read that was not finds the pipe empty and fails with EAGAIN).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "batch/input_list.h"

namespace {

using pkgpeek::batch::Input;
using pkgpeek::batch::InputSink;

constexpr std::size_t kMaxEntryBytes = std::size_t{1} << 20;
// Repeats reach a little past the entry limit with a chunk that holds no separator, for long
// entries; a chunk with separators gives many short entries, which small lists already cover,
// so it is repeated less. Each input stays quick.
constexpr std::size_t kMaxRepeatedBytes = kMaxEntryBytes + 4096;
constexpr std::size_t kMaxRepeatedSeparatedBytes = 4096;
// The pipe is fed in at most this many pieces, each well under its capacity.
constexpr std::size_t kMaxPieces = 2048;
constexpr std::size_t kMaxPieceBytes = 4096;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// The input's leading bytes, 0 past its end.
class HeaderReader {
 public:
  HeaderReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  std::string_view rest() const {
    return at_ < size_ ? std::string_view(reinterpret_cast<const char*>(data_) + at_, size_ - at_)
                       : std::string_view();
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::string expandRepeat(HeaderReader& header, char separator) {
  const std::size_t prefixBytes = header.next();
  const std::size_t chunkBytes = header.next();
  std::size_t count = std::size_t{header.next()} << 8;
  count |= header.next();
  const std::string_view body = header.rest();
  const std::size_t prefixEnd = std::min(prefixBytes, body.size());
  const std::string_view chunk = body.substr(prefixEnd, chunkBytes);
  if (!chunk.empty()) {
    const bool separated = chunk.find(separator) != std::string_view::npos;
    count = std::min(count,
                     (separated ? kMaxRepeatedSeparatedBytes : kMaxRepeatedBytes) / chunk.size());
  }
  std::string list(body.substr(0, prefixEnd));
  list.reserve(body.size() + chunk.size() * count);
  for (std::size_t i = 0; i < count; ++i) list.append(chunk);
  list.append(body.substr(prefixEnd + chunk.size()));
  return list;
}

struct Expected {
  std::vector<std::string_view> entries;
  int error = 0;
};

Expected splitList(std::string_view list, char separator, std::size_t stopAfter) {
  Expected expected;
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t found = list.find(separator, start);
    const std::size_t end = found == std::string_view::npos ? list.size() : found;
    const std::string_view piece = list.substr(start, end - start);
    if (piece.size() > kMaxEntryBytes) {
      expected.error = ENAMETOOLONG;
      break;
    }
    if (!piece.empty()) {
      expected.entries.push_back(piece);
      if (expected.entries.size() == stopAfter) break;
    }
    start = end + 1;
  }
  return expected;
}

// The write end of a non-blocking pipe, given one piece of the list each time the reader is
// about to read, and closed after the last.
class PipeFeeder {
 public:
  PipeFeeder(int fd, std::string_view list, std::size_t piece)
      : fd_(fd), list_(list), piece_(piece) {}
  PipeFeeder(const PipeFeeder&) = delete;
  PipeFeeder& operator=(const PipeFeeder&) = delete;
  ~PipeFeeder() { close(); }

  void feed() {
    if (fd_ < 0) return;
    if (fed_ == list_.size()) {
      close();
      return;
    }
    const std::size_t size = std::min(piece_, list_.size() - fed_);
    const ssize_t wrote = ::write(fd_, list_.data() + fed_, size);
    if (wrote < 0 && errno == EAGAIN) return;  // still full: the read has bytes to take
    require(wrote > 0);
    fed_ += static_cast<std::size_t>(wrote);
  }
  bool closed() const { return fd_ < 0; }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  std::string_view list_;
  std::size_t piece_;
  std::size_t fed_ = 0;
};

class RecordingSink final : public InputSink {
 public:
  RecordingSink(char separator, std::size_t stopAfter, PipeFeeder* feeder)
      : separator_(separator), stopAfter_(stopAfter), feeder_(feeder) {}

  bool add(Input&& input) override {
    require(!stopped_);
    require(!input.listingFailure);
    require(!input.path.empty() && input.path.find(separator_) == std::string::npos);
    entries.push_back(std::move(input.path));
    stopped_ = entries.size() == stopAfter_;
    return !stopped_;
  }
  void beforeWaiting() override {
    require(!stopped_);
    if (feeder_ != nullptr) feeder_->feed();
  }
  bool stopped() const { return stopped_; }

  std::vector<std::string> entries;

 private:
  char separator_;
  std::size_t stopAfter_;
  PipeFeeder* feeder_;
  bool stopped_ = false;
};

// Reads the list from a file holding all of it (one file for every input, so that its pages
// are not made again each time), and checks the whole file was read unless the listing ended
// early.
int readFromFile(std::string_view list, char separator, RecordingSink& sink) {
  static const int fd = ::memfd_create("list", MFD_CLOEXEC);
  require(fd >= 0);
  for (std::size_t at = 0; at < list.size();) {
    const ssize_t wrote = ::pwrite(fd, list.data() + at, list.size() - at, static_cast<off_t>(at));
    require(wrote > 0);
    at += static_cast<std::size_t>(wrote);
  }
  require(::ftruncate(fd, static_cast<off_t>(list.size())) == 0);
  require(::lseek(fd, 0, SEEK_SET) == 0);
  const int error = pkgpeek::batch::listFromFile(fd, separator, sink);
  if (error == 0 && !sink.stopped()) {
    require(::lseek(fd, 0, SEEK_CUR) == static_cast<off_t>(list.size()));
  }
  return error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HeaderReader header(data, size);
  const std::uint8_t mode = header.next();
  const char separator = (mode & 1) != 0 ? '\0' : '\n';
  const bool throughPipe = (mode & 2) != 0;
  const bool stopping = (mode & 4) != 0;
  const bool repeating = (mode & 8) != 0;
  const std::size_t pieceChoice = std::size_t{header.next()} + 1;
  const std::size_t stopAfter = stopping ? std::size_t{header.next()} + 1 : 0;
  if (!stopping) header.next();
  const std::string list = repeating ? expandRepeat(header, separator) : std::string(header.rest());

  const Expected expected = splitList(list, separator, stopAfter);
  int error;
  if (throughPipe) {
    int fds[2];
    require(::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0);
    const std::size_t leastPiece = (list.size() + kMaxPieces - 1) / kMaxPieces;
    PipeFeeder feeder(fds[1], list, std::min(std::max(pieceChoice, leastPiece), kMaxPieceBytes));
    RecordingSink sink(separator, stopAfter, &feeder);
    error = pkgpeek::batch::listFromFile(fds[0], separator, sink);
    ::close(fds[0]);
    if (error == 0 && !sink.stopped()) require(feeder.closed());
    require(std::ranges::equal(sink.entries, expected.entries));
  } else {
    RecordingSink sink(separator, stopAfter, nullptr);
    error = readFromFile(list, separator, sink);
    require(std::ranges::equal(sink.entries, expected.entries));
  }
  require(error == expected.error);
  return 0;
}
