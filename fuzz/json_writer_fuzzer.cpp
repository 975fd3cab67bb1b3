// The JSON writer on arbitrary texts: alone, as packed lists and joined texts, as keys and
// values of an object, and as a value's own JSON text.
//
// Input: byte 0 chooses the shape, the rest is the text (packed texts: split at NUL bytes).
//
// Properties, for every document written:
//  - well-formed UTF-8 throughout; no byte below 0x20 (so no line feed), no raw '<', '>',
//    '&', U+2028 or U+2029; no whitespace outside strings;
//  - it parses back to what was given, each byte at which no well-formed UTF-8 sequence
//    begins read as U+FFFD: a text, an array of the packed texts ([] for none), the packed
//    texts joined with line feeds, an object with its members in byte order of their keys;
//  - written as a line in pieces of 1 to 43 bytes, it is the same document and a line feed,
//    every piece but the last of exactly that size;
//  - a value's own JSON text is written unchanged when it is a quoted run of ASCII that needs
//    no escape, and refused otherwise; a refusal carries the fixed prefix and the value's own
//    message, or "not a plain JSON string".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"
#include "json/json_writer.h"
#include "json/utf8.h"
#include "kit/json_parse.h"

namespace {

using pkgpeek::JsonMember;
using pkgpeek::JsonValue;
using pkgpeek::PackedTexts;
using testkit::JsonNode;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// The text with each byte that begins no well-formed UTF-8 sequence replaced by U+FFFD.
std::string sanitized(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    const pkgpeek::Utf8Sequence sequence = pkgpeek::decodeUtf8(text, i);
    if (sequence.length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, sequence.length));
      i += sequence.length;
    }
  }
  return out;
}

bool wellFormedUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const pkgpeek::Utf8Sequence sequence = pkgpeek::decodeUtf8(text, i);
    if (sequence.length == 0) return false;
    i += sequence.length;
  }
  return true;
}

// The properties that every written document has.
void checkDocument(std::string_view document) {
  require(wellFormedUtf8(document));
  bool inString = false;
  for (std::size_t i = 0; i < document.size(); ++i) {
    const auto byte = static_cast<unsigned char>(document[i]);
    require(byte >= 0x20 && byte != '<' && byte != '>' && byte != '&');
    if (!inString) require(byte != ' ');
    if (byte == '"') inString = !inString;
    if (byte == '\\') ++i;  // an escape: the next byte is not a quote that ends the string
    if (byte == 0xE2 && i + 2 < document.size() && document[i + 1] == '\x80') {
      require(document[i + 2] != '\xA8' && document[i + 2] != '\xA9');
    }
  }
  require(!inString);
}

std::vector<std::string_view> splitPacked(std::string_view packed) {
  std::vector<std::string_view> texts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < packed.size(); ++i) {
    if (packed[i] == '\0') {
      texts.push_back(packed.substr(start, i - start));
      start = i + 1;
    }
  }
  return texts;
}

// A packed form of the bytes: they end with a NUL unless empty.
PackedTexts packedOf(std::string& holder, std::string_view bytes) {
  holder.assign(bytes);
  if (!holder.empty() && holder.back() != '\0') holder.push_back('\0');
  const auto count = static_cast<std::uint32_t>(std::count(holder.begin(), holder.end(), '\0'));
  return {holder, count};
}

JsonNode parsed(std::string_view document) {
  checkDocument(document);
  auto node = testkit::parseJson(document);
  require(node.has_value());
  return std::move(*node);
}

void requireString(const JsonNode& node, std::string_view expected) {
  require(node.kind == JsonNode::Kind::kString && node.text == expected);
}

void requireList(const JsonNode& node, const std::vector<std::string_view>& texts) {
  require(node.kind == JsonNode::Kind::kArray && node.elements.size() == texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    requireString(node.elements[i], sanitized(texts[i]));
}

// Writes value again as a line in pieces of pieceSize bytes: they must join to the document
// and its line feed, each but the last exactly pieceSize bytes long.
class PieceCheckingSink final : public pkgpeek::JsonSink {
 public:
  explicit PieceCheckingSink(std::size_t pieceSize) : pieceSize_(pieceSize) {}
  bool take(std::string_view piece) override {
    require(!piece.empty() && piece.size() <= pieceSize_ && !shortPieceSeen_);
    shortPieceSeen_ = piece.size() < pieceSize_;
    joined.append(piece);
    return true;
  }
  std::string joined;

 private:
  std::size_t pieceSize_;
  bool shortPieceSeen_ = false;
};

void checkPieces(const JsonValue& value, const std::string& document, std::size_t pieceSize) {
  PieceCheckingSink sink(pieceSize);
  const auto length = pkgpeek::writeJsonLine(value, sink, pieceSize);
  require(length.ok() && *length == document.size() && sink.joined == document + "\n");
}

class FuzzMarshaler final : public pkgpeek::JsonMarshaler {
 public:
  FuzzMarshaler(std::string_view text, bool refuses) : text_(text), refuses_(refuses) {}
  std::string_view typeName() const override { return "FuzzValue"; }
  pkgpeek::Result<std::string> marshalJson() const override {
    if (refuses_) return pkgpeek::Failure{"refused: " + std::string(text_)};
    return std::string(text_);
  }

 private:
  std::string_view text_;
  bool refuses_;
};

// A quoted run of printable ASCII without '"', '\\', '<', '>' or '&': the only own JSON text
// that the writer takes.
bool plainJsonString(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  return std::all_of(text.begin() + 1, text.end() - 1, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 &&
           std::string_view("\"\\<>&").find(c) == std::string_view::npos;
  });
}

void checkOwnJson(std::string_view text, bool refuses) {
  const FuzzMarshaler marshaler(text, refuses);
  const auto written = pkgpeek::writeJson(JsonValue::ownJson(marshaler));
  const std::string prefix = "json: error calling marshalJson for type FuzzValue: ";
  if (refuses) {
    require(!written.ok() && written.error().text == prefix + "refused: " + std::string(text));
  } else if (plainJsonString(text)) {
    require(written.ok() && *written == text);
    requireString(parsed(*written), text.substr(1, text.size() - 2));
  } else {
    require(!written.ok() && written.error().text == prefix + "not a plain JSON string");
  }
}

// Members keyed by the packed texts (duplicates dropped), with values of every kind.
void checkObject(std::string_view bytes, std::size_t pieceSize) {
  std::vector<std::string_view> keys = splitPacked(bytes);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<JsonMember> members;
  std::string holder;
  const PackedTexts all = packedOf(holder, bytes);
  // Reverse order of the keys, so that the writer has to sort.
  for (std::size_t i = keys.size(); i-- > 0;) {
    JsonValue value;
    switch (i % 5) {
      case 0:
        value = JsonValue::text(keys[i]);
        break;
      case 1:
        value = JsonValue::unsignedInteger(UINT64_MAX - i);
        break;
      case 2:
        value = JsonValue::textList(all);
        break;
      case 3:
        value = JsonValue::joinedText(all);
        break;
      default:
        break;
    }
    members.push_back({keys[i], value});
  }
  const auto written = pkgpeek::writeJson(JsonValue::object(members));
  require(written.ok());
  checkPieces(JsonValue::object(members), *written, pieceSize);
  const JsonNode node = parsed(*written);
  require(node.kind == JsonNode::Kind::kObject && node.keys.size() == keys.size());
  const std::vector<std::string_view> texts = splitPacked(all.bytes);
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) joined += '\n';
    joined.append(texts[i]);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    require(node.keys[i] == sanitized(keys[i]));
    const JsonNode& value = node.values[i];
    switch (i % 5) {
      case 0:
        requireString(value, sanitized(keys[i]));
        break;
      case 1:
        require(value.kind == JsonNode::Kind::kNumber &&
                value.text == std::to_string(UINT64_MAX - i));
        break;
      case 2:
        requireList(value, texts);
        break;
      case 3:
        requireString(value, sanitized(joined));
        break;
      default:
        require(value.kind == JsonNode::Kind::kNull);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string holder;
  // The rest of the first byte chooses the size of the pieces in which documents are also
  // handed to a sink.
  const std::size_t pieceSize = 1 + data[0] / 6;
  switch (data[0] % 6) {
    case 0: {
      const auto written = pkgpeek::writeJson(JsonValue::text(bytes));
      require(written.ok());
      checkPieces(JsonValue::text(bytes), *written, pieceSize);
      requireString(parsed(*written), sanitized(bytes));
      break;
    }
    case 1: {
      const PackedTexts packed = packedOf(holder, bytes);
      const auto written = pkgpeek::writeJson(JsonValue::textList(packed));
      require(written.ok());
      requireList(parsed(*written), splitPacked(packed.bytes));
      break;
    }
    case 2: {
      const PackedTexts packed = packedOf(holder, bytes);
      const auto written = pkgpeek::writeJson(JsonValue::joinedText(packed));
      require(written.ok());
      std::string joined;
      const std::vector<std::string_view> texts = splitPacked(packed.bytes);
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) joined += '\n';
        joined.append(texts[i]);
      }
      requireString(parsed(*written), sanitized(joined));
      break;
    }
    case 3:
      checkObject(bytes, pieceSize);
      break;
    default:
      checkOwnJson(bytes, data[0] % 6 == 5 && size % 7 == 0);
      break;
  }
  return 0;
}
