/*
 * Decompresses what a descriptor holds, in the format its first bytes tell. openDecompressor looks
 * at those bytes without moving the file offset, then makes and starts the matching decoder. Codec
 * holds the read loop that the four compressed formats share: it fills Input, has the subclass
 * decode, consumes what was used, and calls restart when a stream ends with data still behind it.
 * Plain copies Input's bytes out unchanged. The descriptor is only read here, not closed.
 */
#include "repo/decompress.h"

#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/system_error_text.h"

namespace pkgpeek::repo {
namespace {

constexpr std::uint8_t kGzipMagic[] = {0x1f, 0x8b};
constexpr std::uint8_t kXzMagic[] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
constexpr std::uint8_t kBzip2Magic[] = {'B', 'Z', 'h'};
constexpr std::uint8_t kZstdMagic[] = {0x28, 0xb5, 0x2f, 0xfd};
// zstd's window: 2^25 bytes (32 MiB), within kMaxDecoderBytes.
constexpr int kZstdWindowLog = 25;

// N comes from the array's own length. The size is checked first, so a file of 3 bytes is not
// compared with a 4-byte magic.
template <std::size_t N>
bool startsWith(std::span<const std::uint8_t> bytes, const std::uint8_t (&magic)[N]) {
  return bytes.size() >= N && std::memcmp(bytes.data(), magic, N) == 0;
}

// The compressed bytes of the file, a piece at a time; the first piece is the one read to
// tell the format.
class Input {
 public:
  explicit Input(int fd) : fd_(fd), buffer_(kPieceBytes) {}

  // Reads more when everything read has been used; false on a read's failure.
  Result<void> fill() {
    // Bytes not yet consumed must stay: a read overwrites the buffer from its beginning. After the
    // end was seen, no further read is made.
    if (start_ < end_ || atEnd_) return {};
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Failure{systemErrorText("read", "the index file", errno)};
      start_ = 0;
      end_ = static_cast<std::size_t>(got);
      // Only a read that gives 0 bytes marks the end, so using up the last data does not show it
      // yet: that takes one more fill().
      atEnd_ = got == 0;
      return {};
    }
  }
  std::span<const std::uint8_t> available() const {
    // A view into buffer_, good until the next fill() that reads.
    return {buffer_.data() + start_, end_ - start_};
  }
  // bytes may be at most available().size(); more would put start_ past end_ and make the length
  // in available() wrap around.
  void consume(std::size_t bytes) { start_ += bytes; }
  bool atEnd() const { return atEnd_ && start_ == end_; }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool atEnd_ = false;
};

class Plain final : public Decompressor {
 public:
  explicit Plain(int fd) : input_(fd) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (Result<void> filled = input_.fill(); !filled) return filled.error();
    const auto available = input_.available();
    // One call gives no more than what is buffered: with 65536 bytes there and room for 100000, it
    // returns 65536. At the end nothing is buffered, so n is 0.
    const std::size_t n = std::min(available.size(), out.size());
    std::memcpy(out.data(), available.data(), n);
    input_.consume(n);
    return n;
  }
  Input input_;
};

// The loop that every decoder shares: feed input, take output, until some output is made or
// the data ends. step() decodes from the input into out and says how it went.
enum class Step { kGoOn, kStreamEnd };

// A subclass supplies decode and restart, and its start() must have succeeded before the first
// read.
class Codec : public Decompressor {
 public:
  explicit Codec(int fd, std::string_view name) : input_(fd), name_(name) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // Without room no output could be made, and the loop below waits for some. Once ended_ is set,
    // further calls keep giving 0.
    if (out.empty() || ended_) return std::size_t{0};
    for (;;) {
      if (Result<void> filled = input_.fill(); !filled) return filled.error();
      const auto available = input_.available();
      std::size_t used = 0;
      std::size_t made = 0;
      // Also called with empty input at the file's end, since a decoder may still hold output, or
      // may report its end only then.
      Result<Step> step = decode(available, used, out, made, input_.atEnd());
      if (!step) return step.error();
      input_.consume(used);
      if (*step == Step::kStreamEnd) {
        // Another stream may follow, as the tools write and read them.
        if (Result<void> filled = input_.fill(); !filled) return filled.error();
        // The fill before this test is needed: when a stream ends exactly at the end of the
        // buffer, only another read tells whether more follows.
        if (input_.atEnd()) {
          ended_ = true;
        } else if (Result<void> again = restart(); !again) {
          return again.error();
        }
        // An empty stream followed by another one makes nothing, and returning 0 would tell the
        // caller that the data is over, so the loop goes on to the next stream.
        if (made > 0 || ended_) return made;
        continue;
      }
      if (made > 0) return made;
      // No input is left, the decoder has not reported its end, and it made nothing: the stream's
      // tail is missing.
      if (input_.atEnd()) return Failure{"the " + std::string(name_) + " data is cut short"};
    }
  }

 protected:
  // Sets used to the bytes taken from in and made to the bytes written to out; both may be 0 when
  // the decoder needs more input. inputEnded is true only when in is empty and no more will come.
  virtual Result<Step> decode(std::span<const std::uint8_t> in, std::size_t& used,
                              std::span<std::uint8_t> out, std::size_t& made, bool inputEnded) = 0;
  // Called after a stream's end, and only when unread input remains.
  virtual Result<void> restart() = 0;
  Failure failure(std::string_view what) const {
    return Failure{std::string(name_) + ": " + std::string(what)};
  }

 private:
  Input input_;
  std::string_view name_;
  bool ended_ = false;
};

class Gzip final : public Codec {
 public:
  explicit Gzip(int fd) : Codec(fd, "gzip") {}
  ~Gzip() override {
    // There is a state to release only after inflateInit2 has succeeded.
    if (ready_) inflateEnd(&stream_);
  }
  Result<void> start() {
    // 15 + 16: gzip's wrapper only.
    if (inflateInit2(&stream_, 15 + 16) != Z_OK) return Failure{"gzip: cannot allocate memory"};
    ready_ = true;
    return {};
  }

 private:
  Result<Step> decode(std::span<const std::uint8_t> in, std::size_t& used,
                      std::span<std::uint8_t> out, std::size_t& made, bool) override {
    // zlib's field may be declared without const, though inflate does not write to the input.
    stream_.next_in = const_cast<Bytef*>(in.data());
    stream_.avail_in = static_cast<uInt>(in.size());
    stream_.next_out = out.data();
    // Capped so that the size fits zlib's 32-bit count; a larger out is filled over several calls.
    // in needs no cap, as Input holds at most kPieceBytes.
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), kPieceBytes));
    const int code = inflate(&stream_, Z_NO_FLUSH);
    used = in.size() - stream_.avail_in;
    made = static_cast<std::size_t>(stream_.next_out - out.data());
    if (code == Z_STREAM_END) return Step::kStreamEnd;
    // Z_BUF_ERROR only says that no progress was possible with this input and room. Codec then
    // reads more, or reports the data cut short.
    if (code == Z_OK || code == Z_BUF_ERROR) return Step::kGoOn;
    if (code == Z_MEM_ERROR) return failure("cannot allocate memory");
    return failure(stream_.msg != nullptr ? stream_.msg : "the data is damaged");
  }
  Result<void> restart() override {
    if (inflateReset(&stream_) != Z_OK) return failure("cannot start the next stream");
    return {};
  }

  // Zeroed, so that zlib finds null allocator pointers and uses its own allocator.
  z_stream stream_{};
  bool ready_ = false;
};

class Xz final : public Codec {
 public:
  explicit Xz(int fd) : Codec(fd, "xz") {}
  // Needs no flag: lzma_end accepts a stream that holds only LZMA_STREAM_INIT.
  ~Xz() override { lzma_end(&stream_); }
  Result<void> start() {
    if (lzma_stream_decoder(&stream_, kMaxDecoderBytes, LZMA_CONCATENATED) != LZMA_OK) {
      return Failure{"xz: cannot allocate memory"};
    }
    return {};
  }

 private:
  Result<Step> decode(std::span<const std::uint8_t> in, std::size_t& used,
                      std::span<std::uint8_t> out, std::size_t& made, bool inputEnded) override {
    stream_.next_in = in.data();
    stream_.avail_in = in.size();
    stream_.next_out = out.data();
    stream_.avail_out = out.size();
    // With LZMA_CONCATENATED, liblzma reports LZMA_STREAM_END only once told LZMA_FINISH, since
    // another stream might follow until then.
    const lzma_ret code = lzma_code(&stream_, inputEnded ? LZMA_FINISH : LZMA_RUN);
    used = in.size() - stream_.avail_in;
    made = out.size() - stream_.avail_out;
    switch (code) {
      case LZMA_OK:
      case LZMA_BUF_ERROR:
        return Step::kGoOn;
      case LZMA_STREAM_END:
        return Step::kStreamEnd;
      case LZMA_MEMLIMIT_ERROR:
        return failure("the data needs more memory than allowed");
      case LZMA_MEM_ERROR:
        return failure("cannot allocate memory");
      default:
        return failure("the data is damaged");
    }
  }
  // LZMA_CONCATENATED reads every stream itself: its end is the file's.
  Result<void> restart() override { return failure("data after the end"); }

  lzma_stream stream_ = LZMA_STREAM_INIT;
};

class Bzip2 final : public Codec {
 public:
  explicit Bzip2(int fd) : Codec(fd, "bzip2") {}
  ~Bzip2() override {
    if (ready_) BZ2_bzDecompressEnd(&stream_);
  }
  Result<void> start() {
    // The zeros ask for no messages and for the faster method rather than the one that saves
    // memory.
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) return failure("cannot allocate memory");
    ready_ = true;
    return {};
  }

 private:
  Result<Step> decode(std::span<const std::uint8_t> in, std::size_t& used,
                      std::span<std::uint8_t> out, std::size_t& made, bool) override {
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    stream_.avail_in = static_cast<unsigned>(in.size());
    stream_.next_out = reinterpret_cast<char*>(out.data());
    stream_.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), kPieceBytes));
    const int code = BZ2_bzDecompress(&stream_);
    used = in.size() - stream_.avail_in;
    made = static_cast<std::size_t>(reinterpret_cast<std::uint8_t*>(stream_.next_out) - out.data());
    if (code == BZ_STREAM_END) return Step::kStreamEnd;
    if (code == BZ_OK) return Step::kGoOn;
    if (code == BZ_MEM_ERROR) return failure("cannot allocate memory");
    return failure("the data is damaged");
  }
  // libbz2 has no reset, so the state is freed and made anew. ready_ is cleared in between: if
  // start() fails, the destructor must not free the state a second time.
  Result<void> restart() override {
    BZ2_bzDecompressEnd(&stream_);
    ready_ = false;
    return start();
  }

  bz_stream stream_{};
  bool ready_ = false;
};

class Zstd final : public Codec {
 public:
  explicit Zstd(int fd) : Codec(fd, "zstd") {}
  // ZSTD_freeDStream accepts null, which stream_ still is when start() was not called or could not
  // create it.
  ~Zstd() override { ZSTD_freeDStream(stream_); }
  Result<void> start() {
    stream_ = ZSTD_createDStream();
    // A frame that asks for a window above 2^25 bytes then fails in ZSTD_decompressStream instead
    // of having it allocated.
    if (stream_ == nullptr ||
        ZSTD_isError(ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, kZstdWindowLog))) {
      return failure("cannot allocate memory");
    }
    return {};
  }

 private:
  Result<Step> decode(std::span<const std::uint8_t> in, std::size_t& used,
                      std::span<std::uint8_t> out, std::size_t& made, bool inputEnded) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const std::size_t code = ZSTD_decompressStream(stream_, &output, &input);
    used = input.pos;
    made = output.pos;
    if (ZSTD_isError(code)) return failure(ZSTD_getErrorName(code));
    // 0: a frame is complete; the next frame, if any, is read by the same stream. A call that
    // took and made nothing tells nothing of the frame (after a frame's end it asks for the
    // next one's header).
    if (used > 0 || made > 0) frameOpen_ = code != 0;
    // After the last frame code is 0 and frameOpen_ false, but the file's end is not known yet, so
    // the step is kGoOn. The next call has empty input and inputEnded set: it takes and makes
    // nothing, frameOpen_ stays false, and the end is reported. Had the file stopped inside a
    // frame, frameOpen_ would still be true and Codec would report the data cut short.
    if (!frameOpen_ && inputEnded && used == in.size()) return Step::kStreamEnd;
    return Step::kGoOn;
  }
  // decode reports an end only when the input is used up, so Codec finds nothing behind it to
  // restart for.
  Result<void> restart() override { return {}; }

  ZSTD_DStream* stream_ = nullptr;
  bool frameOpen_ = false;
};

// Setup can fail, and a constructor cannot return a Result, so start() runs here before the
// decoder is handed out. On failure the decoder is destroyed with its unique_ptr.
template <class Format>
Result<std::unique_ptr<Decompressor>> started(std::unique_ptr<Format> decoder) {
  if (Result<void> ready = decoder->start(); !ready) return ready.error();
  return std::unique_ptr<Decompressor>(std::move(decoder));
}

}  // namespace

Compression compressionOf(std::span<const std::uint8_t> firstBytes) {
  if (startsWith(firstBytes, kGzipMagic)) return Compression::kGzip;
  if (startsWith(firstBytes, kXzMagic)) return Compression::kXz;
  if (startsWith(firstBytes, kBzip2Magic)) return Compression::kBzip2;
  if (startsWith(firstBytes, kZstdMagic)) return Compression::kZstd;
  return Compression::kNone;
}

std::string_view compressionName(Compression compression) {
  switch (compression) {
    case Compression::kGzip:
      return "gzip";
    case Compression::kXz:
      return "xz";
    case Compression::kBzip2:
      return "bzip2";
    case Compression::kZstd:
      return "zstd";
    case Compression::kNone:
      break;
  }
  return "none";
}

Result<std::unique_ptr<Decompressor>> openDecompressor(int fd) {
  // Six bytes hold the longest magic, xz's. pread leaves the offset where it is, so the decoder's
  // own reads still begin with these bytes.
  std::uint8_t magic[6] = {};
  std::size_t got = 0;
  while (got < sizeof magic) {
    const ssize_t n = ::pread(fd, magic + got, sizeof magic - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure{systemErrorText("read", "the index file", errno)};
    // A file shorter than six bytes is no error: the bytes it has are judged, and an empty file is
    // read as plain.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Making a decoder allocates its object and Input's buffer; running out of memory there becomes
  // a Failure like the others.
  try {
    switch (compressionOf({magic, got})) {
      case Compression::kGzip:
        return started(std::make_unique<Gzip>(fd));
      case Compression::kXz:
        return started(std::make_unique<Xz>(fd));
      case Compression::kBzip2:
        return started(std::make_unique<Bzip2>(fd));
      case Compression::kZstd:
        return started(std::make_unique<Zstd>(fd));
      case Compression::kNone:
        break;
    }
    return std::unique_ptr<Decompressor>(std::make_unique<Plain>(fd));
  } catch (const std::bad_alloc&) {
    return Failure{"cannot allocate memory"};
  }
}

}  // namespace pkgpeek::repo
