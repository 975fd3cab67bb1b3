#include "json/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/utf8.h"

namespace pkgpeek {
namespace {

using pkgpeek::Failure;
using pkgpeek::Result;

// An escape sequence held in eight bytes, so that writing it is one fixed-size copy.
struct Escape {
  std::array<char, 8> bytes{};
  std::uint8_t size = 0;

  constexpr Escape() = default;
  constexpr Escape(std::string_view text) : size(static_cast<std::uint8_t>(text.size())) {
    for (std::size_t index = 0; index < text.size(); ++index) bytes[index] = text[index];
  }
};

// Room after the end of the document for the unused tail of the last Escape copied.
constexpr std::size_t kEscapeSlack = sizeof(Escape::bytes);

// What each ASCII byte becomes inside a JSON string; empty for a byte copied unchanged.
// The variants differ only in NUL: a plain text escapes it, while in packed texts a NUL
// ends one text, so it becomes the line feed between joined texts, or the boundary
// between two strings of an array.
using EscapeTable = std::array<Escape, 128>;

constexpr EscapeTable makeEscapeTable(std::string_view nulEscape) {
  constexpr std::string_view kControlEscapes[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  EscapeTable table{};
  for (std::size_t byte = 0; byte < 32; ++byte) table[byte] = kControlEscapes[byte];
  table[0] = nulEscape;
  table['"'] = Escape("\\\"");
  table['\\'] = Escape("\\\\");
  table['<'] = Escape("\\u003c");
  table['>'] = Escape("\\u003e");
  table['&'] = Escape("\\u0026");
  return table;
}

constexpr EscapeTable kTextEscapes = makeEscapeTable("\\u0000");
constexpr EscapeTable kJoinedTextEscapes = makeEscapeTable("\\n");
constexpr EscapeTable kTextListEscapes = makeEscapeTable("\",\"");

constexpr Escape kReplacementEscape("\\ufffd");
constexpr Escape kLineSeparatorEscape("\\u2028");
constexpr Escape kParagraphSeparatorEscape("\\u2029");

// Bytes copied unchanged without a closer look: ASCII with no escape. Bytes from 0x80 up
// need their UTF-8 sequence checked.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (std::size_t byte = 0; byte < 128; ++byte) plain[byte] = kTextEscapes[byte].size == 0;
  return plain;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

// Non-zero when one of the eight bytes of word is zero.
constexpr std::uint64_t anyZeroByte(std::uint64_t word) {
  return (word - kOnes) & ~word & kHighBits;
}

// Non-zero when one of the eight bytes of word is not plain: below 0x20, from 0x80 up, or
// one of " & < > \. (x | 4) == 0x26 holds for " and & alone, (x | 2) == 0x3E for < and >.
constexpr std::uint64_t anyNonPlainByte(std::uint64_t word) {
  const std::uint64_t controlOrHigh = ((word - 0x20 * kOnes) | word) & kHighBits;
  return controlOrHigh | anyZeroByte((word | 0x04 * kOnes) ^ (0x26 * kOnes)) |
         anyZeroByte((word | 0x02 * kOnes) ^ (0x3E * kOnes)) | anyZeroByte(word ^ (0x5C * kOnes));
}

// The first byte at or after position that is not plain, or end. Escapes often come in
// runs, so the byte at position is looked at before any word.
inline const char* skipPlainBytes(const char* position, const char* end) {
  if (position == end || !kPlainBytes[static_cast<unsigned char>(*position)]) return position;
  while (end - position >= 8) {
    std::uint64_t word;
    std::memcpy(&word, position, sizeof word);
    if (anyNonPlainByte(word) != 0) break;
    position += 8;
  }
  while (position != end && kPlainBytes[static_cast<unsigned char>(*position)]) ++position;
  return position;
}

// Adds up the length of what would be written.
struct LengthSink {
  static constexpr bool kMeasures = true;
  std::size_t length = 0;
  void append(const char*, std::size_t size) { length += size; }
  void append(std::string_view bytes) { length += bytes.size(); }
  void append(const Escape& escape) { length += escape.size; }
  static constexpr bool stopped() { return false; }
};

// Encodes into a buffer of pieceSize bytes, plus kEscapeSlack so that an Escape is always
// copied whole, and hands each full piece to a JsonSink: every piece but the last holds
// exactly pieceSize bytes. Once the JsonSink has stopped the write, the buffer is reused and
// nothing more is handed over.
class PieceSink {
 public:
  static constexpr bool kMeasures = false;

  PieceSink(char* buffer, std::size_t pieceSize, JsonSink& target)
      : begin_(buffer), out_(buffer), limit_(buffer + pieceSize), target_(target) {}

  void append(const char* bytes, std::size_t size) {
    while (size > static_cast<std::size_t>(limit_ - out_)) {
      const auto room = static_cast<std::size_t>(limit_ - out_);
      std::memcpy(out_, bytes, room);
      bytes += room;
      size -= room;
      out_ = limit_;
      handOverPiece();
      if (stopped_) return;
    }
    if (size == 0) return;
    std::memcpy(out_, bytes, size);
    out_ += size;
  }
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  void append(const Escape& escape) {
    std::memcpy(out_, escape.bytes.data(), sizeof escape.bytes);
    out_ += escape.size;
    while (out_ > limit_) handOverPiece();
  }
  bool stopped() const { return stopped_; }

  // Hands over what is left after the last full piece.
  void finish() {
    if (out_ != begin_ && !stopped_) {
      stopped_ = !target_.take({begin_, static_cast<std::size_t>(out_ - begin_)});
    }
    out_ = begin_;
  }

 private:
  // Hands over the full piece and moves what runs past its end to the front.
  void handOverPiece() {
    const auto pieceSize = static_cast<std::size_t>(limit_ - begin_);
    if (!stopped_) stopped_ = !target_.take({begin_, pieceSize});
    const auto over = static_cast<std::size_t>(out_ - limit_);
    std::memmove(begin_, limit_, over);
    out_ = begin_ + over;
  }

  char* const begin_;
  char* out_;
  char* const limit_;
  JsonSink& target_;
  bool stopped_ = false;
};

// The body of a JSON string, without its quotes. Runs of bytes that need no escape go to
// the sink in one piece.
template <class Sink>
void escapeText(std::string_view text, const EscapeTable& escapes, Sink& sink) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* runStart = begin;
  const char* position = begin;
  while ((position = skipPlainBytes(position, end)) != end) {
    const auto byte = static_cast<unsigned char>(*position);
    const Escape* escape;
    std::size_t consumed = 1;
    if (byte < 0x80) {
      escape = &escapes[byte];
    } else {
      const Utf8Sequence sequence = decodeUtf8(text, static_cast<std::size_t>(position - begin));
      if (sequence.length == 0) {
        escape = &kReplacementEscape;
      } else if (sequence.codePoint == 0x2028 || sequence.codePoint == 0x2029) {
        escape = sequence.codePoint == 0x2028 ? &kLineSeparatorEscape : &kParagraphSeparatorEscape;
        consumed = sequence.length;
      } else {
        position += sequence.length;
        continue;
      }
    }
    sink.append(runStart, static_cast<std::size_t>(position - runStart));
    sink.append(*escape);
    if (sink.stopped()) return;
    position += consumed;
    runStart = position;
  }
  sink.append(runStart, static_cast<std::size_t>(end - runStart));
}

// The texts of a packed form without the NUL that ends the last one, so that each NUL left
// stands between two neighbours.
std::string_view withoutLastTerminator(std::string_view packedBytes) {
  if (!packedBytes.empty() && packedBytes.back() == '\0') packedBytes.remove_suffix(1);
  return packedBytes;
}

// A quoted run of ASCII that needs no escape is one JSON value, already in the form in which
// it is written. The one value with its own text, the date-time, always gives such a run, so
// the writer takes no other text: that needs no parser here, and keeps the output's escaping
// rules whole.
bool isPlainJsonString(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  const char* const last = text.data() + text.size() - 1;
  return skipPlainBytes(text.data() + 1, last) == last;
}

// Writes a tree in two passes that walk it in the same order: the first measures the
// document and settles all that can fail (the values' own JSON texts) and the members'
// order; the second encodes it.
class Encoder {
 public:
  // The document's length, or the failure.
  Result<std::size_t> measure(const JsonValue& root) {
    LengthSink measure;
    if (!visit(root, measure)) return Failure{std::move(failure_)};
    return measure.length;
  }

  // Encodes the measured tree, then the trailer.
  void encode(const JsonValue& root, PieceSink& sink, std::string_view trailer) {
    nextMemberOrder_ = 0;
    nextOwnJsonText_ = 0;
    static_cast<void>(visit(root, sink));
    sink.append(trailer);
  }

 private:
  template <class Sink>
  static void writeString(std::string_view text, const EscapeTable& escapes, Sink& sink) {
    sink.append("\"");
    escapeText(text, escapes, sink);
    sink.append("\"");
  }

  template <class Sink>
  bool visit(const JsonValue& value, Sink& sink) {
    switch (value.kind()) {
      case JsonValue::Kind::kNull:
        sink.append("null");
        return true;
      case JsonValue::Kind::kText:
        writeString(value.text(), kTextEscapes, sink);
        return true;
      case JsonValue::Kind::kTextList: {
        const PackedTexts texts = value.packedTexts();
        if (texts.count == 0 || texts.bytes.empty()) {
          sink.append("[]");
        } else {
          sink.append("[");
          writeString(withoutLastTerminator(texts.bytes), kTextListEscapes, sink);
          sink.append("]");
        }
        return true;
      }
      case JsonValue::Kind::kJoinedText:
        writeString(withoutLastTerminator(value.packedTexts().bytes), kJoinedTextEscapes, sink);
        return true;
      case JsonValue::Kind::kUnsigned: {
        char digits[20];
        const auto end = std::to_chars(digits, digits + sizeof digits, value.unsignedInteger()).ptr;
        sink.append(digits, static_cast<std::size_t>(end - digits));
        return true;
      }
      case JsonValue::Kind::kSigned: {
        char digits[20];
        const auto end = std::to_chars(digits, digits + sizeof digits, value.signedInteger()).ptr;
        sink.append(digits, static_cast<std::size_t>(end - digits));
        return true;
      }
      case JsonValue::Kind::kOwnJson:
        return visitOwnJson(value.marshaler(), sink);
      case JsonValue::Kind::kObject:
        return visitObject(value.members(), sink);
      case JsonValue::Kind::kArray:
        return visitArray(value.elements(), sink);
    }
    return true;
  }

  template <class Sink>
  bool visitOwnJson(const JsonMarshaler& marshaler, Sink& sink) {
    if constexpr (Sink::kMeasures) {
      Result<std::string> text = marshaler.marshalJson();
      if (text.ok() && !isPlainJsonString(*text)) text = Failure{"not a plain JSON string"};
      if (!text.ok()) {
        failure_ = "json: error calling ";
        failure_ += kMarshalOperationName;
        failure_ += " for type ";
        failure_ += marshaler.typeName();
        failure_ += ": ";
        failure_ += text.error().text;
        return false;
      }
      ownJsonTexts_.push_back(std::move(*text));
      sink.append(ownJsonTexts_.back());
    } else {
      sink.append(ownJsonTexts_[nextOwnJsonText_++]);
    }
    return true;
  }

  // The measuring pass records each object's member order in memberOrder_, objects in the
  // order the walk meets them; the writing pass reads it back in the same order.
  template <class Sink>
  bool visitObject(std::span<const JsonMember> members, Sink& sink) {
    std::size_t first = nextMemberOrder_;
    if constexpr (Sink::kMeasures) {
      first = memberOrder_.size();
      for (std::size_t index = 0; index < members.size(); ++index) memberOrder_.push_back(index);
      std::sort(memberOrder_.begin() + static_cast<std::ptrdiff_t>(first), memberOrder_.end(),
                [&](std::size_t left, std::size_t right) {
                  const int order = members[left].key.compare(members[right].key);
                  return order != 0 ? order < 0 : left < right;
                });
    } else {
      nextMemberOrder_ += members.size();
    }
    sink.append("{");
    for (std::size_t rank = 0; rank < members.size(); ++rank) {
      // memberOrder_ may grow while members are visited: index it afresh each time.
      const JsonMember& member = members[memberOrder_[first + rank]];
      if (rank != 0) sink.append(",");
      writeString(member.key, kTextEscapes, sink);
      sink.append(":");
      if (!visit(member.value, sink) || sink.stopped()) return false;
    }
    sink.append("}");
    return true;
  }

  template <class Sink>
  bool visitArray(std::span<const JsonValue> elements, Sink& sink) {
    sink.append("[");
    for (std::size_t index = 0; index < elements.size(); ++index) {
      if (index != 0) sink.append(",");
      if (!visit(elements[index], sink) || sink.stopped()) return false;
    }
    sink.append("]");
    return true;
  }

  std::vector<std::size_t> memberOrder_;
  std::size_t nextMemberOrder_ = 0;
  std::vector<std::string> ownJsonTexts_;
  std::size_t nextOwnJsonText_ = 0;
  std::string failure_;
};

Failure refusedBuffer(std::size_t size) {
  return Failure{"json: cannot allocate " + std::to_string(size) + " bytes for the document"};
}

// Hands a document and its trailer to sink in pieces of at most pieceSize bytes.
Result<std::uint64_t> writePieces(const JsonValue& value, JsonSink& sink, std::size_t pieceSize,
                                  std::string_view trailer) {
  Encoder encoder;
  const Result<std::size_t> length = encoder.measure(value);
  if (!length) return Failure{length.error().text};
  const std::size_t bufferSize =
      std::min(*length + trailer.size(), std::max<std::size_t>(pieceSize, 1));
  // A package can ask for a document many times its own size; the buffer stays bounded, and
  // where even that memory is refused, that is this document's failure, not the process's end.
  const JsonSink::LentBuffer lent =
      sink.lendBuffer(*length + trailer.size(), bufferSize + kEscapeSlack);
  if (lent.refused) return refusedBuffer(bufferSize);
  std::unique_ptr<char[]> owned;
  if (lent.bytes == nullptr) {
    owned.reset(new (std::nothrow) char[bufferSize + kEscapeSlack]);
    if (!owned) return refusedBuffer(bufferSize);
  }
  PieceSink pieces(lent.bytes != nullptr ? lent.bytes : owned.get(), bufferSize, sink);
  encoder.encode(value, pieces, trailer);
  pieces.finish();
  return std::uint64_t{*length};
}

// Never takes a piece: a buffer as large as the document is never full before the end.
class NoSink final : public JsonSink {
 public:
  bool take(std::string_view) override { return false; }
};

}  // namespace

Result<std::uint64_t> writeJson(const JsonValue& value, JsonSink& sink, std::size_t pieceSize) {
  return writePieces(value, sink, pieceSize, {});
}

Result<std::uint64_t> writeJsonLine(const JsonValue& value, JsonSink& sink, std::size_t pieceSize) {
  return writePieces(value, sink, pieceSize, "\n");
}

Result<std::string> writeJson(const JsonValue& value) {
  Encoder encoder;
  const Result<std::size_t> length = encoder.measure(value);
  if (!length) return Failure{length.error().text};
  std::string document;
  try {
    document.resize(*length + kEscapeSlack);
  } catch (const std::exception&) {
    return refusedBuffer(*length);
  }
  NoSink none;
  PieceSink pieces(document.data(), *length, none);
  encoder.encode(value, pieces, {});
  document.resize(*length);
  return document;
}

}  // namespace pkgpeek
