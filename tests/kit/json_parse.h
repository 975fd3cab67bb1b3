// A small strict JSON reader for tests: turns a document back into a tree so that tests can
// check values field by field. Members keep their order of appearance, numbers keep their
// text, and string escapes are decoded to UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

struct JsonNode {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's decoded bytes, or a number as written
  std::vector<JsonNode> elements;
  std::vector<std::string> keys;  // an object's keys, in order, beside their values
  std::vector<JsonNode> values;

  // The member with the key, or nullptr.
  const JsonNode* find(std::string_view key) const;
};

// The tree of exactly one JSON value with nothing but whitespace around it; nullopt if the
// text is not well-formed JSON.
std::optional<JsonNode> parseJson(std::string_view text);

}  // namespace testkit
