/*
 * Recursive-descent parsing over a single string view: one cursor moves forward through the text,
 * and each grammar rule consumes its part or returns false. value() looks at the next character
 * and hands over to the rule for that kind, and object() and array() call value() again one level
 * deeper for their contents. A false result passes straight up to document(), which discards the
 * partly filled tree, so callers get a whole tree or nothing. Rules that start on a known
 * character rely on their caller having checked it.
 */
#include "kit/json_parse.h"

#include <cstdint>

namespace testkit {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<JsonNode> document() {
    JsonNode node;
    // The root value counts as depth 0. Whatever the value leaves behind, apart from whitespace,
    // fails the size check below, so "1 2" is rejected.
    if (!value(node, 0)) return std::nullopt;
    skipSpace();
    if (pos_ != text_.size()) return std::nullopt;
    return node;
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // Moves the cursor only on a full match, so callers can try one word after another. At the end
  // of the text substr gives an empty view and the match fails.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(JsonNode& node, int depth) {
    // Bounds the recursion, and so the stack, on deeply nested input: 65 nested arrays still
    // parse, with the innermost at depth 64, and a 66th fails.
    if (depth > 64) return false;
    skipSpace();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '{') return object(node, depth);
    if (c == '[') return array(node, depth);
    if (c == '"') {
      node.kind = JsonNode::Kind::kString;
      return string(node.text);
    }
    // The kind stays untouched here because a fresh node is already kNull.
    if (literal("null")) return true;
    if (literal("true") || literal("false")) {
      node.kind = JsonNode::Kind::kBool;
      // The cursor now stands just past the word, so its last two letters tell which one matched:
      // "ue" for true, "se" for false.
      node.boolean = text_[pos_ - 1] == 'e' && text_[pos_ - 2] == 'u';
      return true;
    }
    return number(node);
  }

  bool object(JsonNode& node, int depth) {
    node.kind = JsonNode::Kind::kObject;
    ++pos_;
    skipSpace();
    if (literal("}")) return true;
    while (true) {
      skipSpace();
      std::string key;
      // string() skips one character without looking at it, so the quote has to be checked first.
      // After a comma this also rejects a closing brace, as in {"a":1,}.
      if (pos_ >= text_.size() || text_[pos_] != '"' || !string(key)) return false;
      skipSpace();
      if (!literal(":")) return false;
      JsonNode member;
      if (!value(member, depth + 1)) return false;
      // Keys and values grow together, so equal indexes belong together. A repeated key is stored
      // again, not replaced.
      node.keys.push_back(std::move(key));
      node.values.push_back(std::move(member));
      skipSpace();
      if (literal("}")) return true;
      if (!literal(",")) return false;
    }
  }

  bool array(JsonNode& node, int depth) {
    node.kind = JsonNode::Kind::kArray;
    ++pos_;
    skipSpace();
    if (literal("]")) return true;
    while (true) {
      JsonNode element;
      if (!value(element, depth + 1)) return false;
      node.elements.push_back(std::move(element));
      skipSpace();
      if (literal("]")) return true;
      if (!literal(",")) return false;
    }
  }

  bool number(JsonNode& node) {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    literal("-");
    // A leading zero must stand alone: for "01" only the 0 is consumed, and the 1 left over makes
    // the caller fail.
    if (literal("0")) {
    } else if (!digits()) {
      return false;
    }
    if (literal(".") && !digits()) return false;
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      // Takes at most one sign, so "1e+-5" fails at the digits.
      if (!literal("+")) literal("-");
      if (!digits()) return false;
    }
    node.kind = JsonNode::Kind::kNumber;
    node.text = std::string(text_.substr(start, pos_ - start));
    return true;
  }

  // Reads exactly four hex digits of either case, shifting in four bits each time: "00e9" gives
  // 0xE9.
  bool hex4(std::uint32_t& out) {
    if (pos_ + 4 > text_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // The lead byte carries the top bits and each following byte six more: 0xE9 becomes C3 A9, and
  // 0x20AC becomes E2 82 AC.
  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    while (pos_ < text_.size()) {
      // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fail the control
      // character test below.
      const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && literal("\\u")) {
            std::uint32_t low = 0;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each half of a surrogate pair gives ten bits: D83D and DE00 make 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Only a view: the caller's text must outlive the parser.
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

const JsonNode* JsonNode::find(std::string_view key) const {
  // The first of several equal keys wins. The pointer refers into values, so it lasts only as long
  // as this node and its unchanged vector.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &values[i];
  }
  return nullptr;
}

std::optional<JsonNode> parseJson(std::string_view text) {
  return Parser(text).document();
}

}  // namespace testkit
