// Encodes a tree of values as one compact JSON document.
//
// Objects' members come in ascending unsigned byte order of their keys, whatever order they
// were given in. Strings may hold any bytes: the output is always well-formed UTF-8, with '<',
// '>', '&', U+2028 and U+2029 escaped and each byte that begins no well-formed UTF-8 sequence
// written as \ufffd. Only a value that brings its own JSON text can make the write fail: when
// it refuses to produce that text, or the text is not a quoted run of ASCII that needs no
// escape. The document ends without a line feed.
//
// Every write first walks the whole tree to measure the document and settle all that can
// fail; only then is anything encoded. So a failure leaves nothing written, and a document can
// be handed over in pieces as it is encoded, with memory that follows the tree and not the
// document (a package can ask for a document a hundred times its own size):
//
//   class StdoutSink final : public JsonSink {
//     bool take(std::string_view piece) override { return writeAll(1, piece); }
//   };
//   StdoutSink out;
//   auto written = writeJsonLine(document, out);  // one write for a line up to 16 MiB
//   if (!written) ...  // nothing was written; written.error().text says why
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "pkgpeek/result.h"

namespace pkgpeek {

// Takes a document's bytes, piece by piece in order.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  // The next piece, never empty. Returning false stops the write: no piece follows.
  virtual bool take(std::string_view piece) = 0;

  // What lendBuffer answers: the sink's own buffer to encode in, or nothing, in which case
  // the writer allocates one; refused makes the write fail as if that memory were refused.
  struct LentBuffer {
    char* bytes = nullptr;
    bool refused = false;
  };
  // Asked once per write, after the document was measured and before anything is encoded:
  // outputLength is the whole output with its trailer, bufferBytes what the encoding needs. A
  // lent buffer of at least bufferBytes must stay valid until the write returns; the pieces
  // are then views into it, the first at its start, so that a sink that lends the memory of
  // a one-piece output keeps it without copying.
  virtual LentBuffer lendBuffer(std::uint64_t outputLength, std::size_t bufferBytes) {
    static_cast<void>(outputLength);
    static_cast<void>(bufferBytes);
    return {};
  }
};

// Gathers every piece in a string.
class StringSink final : public JsonSink {
 public:
  bool take(std::string_view piece) override {
    bytes.append(piece);
    return true;
  }
  std::string bytes;
};

// The largest piece handed to a sink. Output up to this size (a document with its line feed)
// reaches the sink as one piece, so that it can go out in one write; longer output comes in
// pieces of exactly this size, the last one shorter.
inline constexpr std::size_t kJsonPieceSize = std::size_t{16} << 20;

// Encodes value into sink. Returns the document's length in bytes, or the failure, in which
// case the sink was handed nothing. A sink that stops the write does not make it fail. The
// buffer that the pieces are encoded in holds min(output length, pieceSize) bytes; when that
// memory is refused, the write fails. pieceSize must be at least 1.
pkgpeek::Result<std::uint64_t> writeJson(const JsonValue& value, JsonSink& sink,
                                         std::size_t pieceSize = kJsonPieceSize);

// The same, with one line feed after the document, in the same pieces.
pkgpeek::Result<std::uint64_t> writeJsonLine(const JsonValue& value, JsonSink& sink,
                                             std::size_t pieceSize = kJsonPieceSize);

// The whole document in one string.
pkgpeek::Result<std::string> writeJson(const JsonValue& value);

}  // namespace pkgpeek
