// The tree of values that the JSON writer encodes.
//
// Values never own their bytes: texts are views into memory (the package's store, or a
// string held by the caller) that must outlive the write. Lists and joined texts are kept
// in the packed form in which a package stores strings, so that a list of millions of
// strings costs no memory of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkgpeek/result.h"

namespace pkgpeek {

// count texts stored one after another, each ended by one NUL byte. bytes covers exactly
// those texts and their NUL bytes, so it is empty when count is 0.
struct PackedTexts {
  std::string_view bytes;
  std::uint32_t count = 0;
};

// A value that brings its own JSON text (the date-time).
class JsonMarshaler {
 public:
  virtual ~JsonMarshaler() = default;
  // The name of the value's type, as error messages show it.
  virtual std::string_view typeName() const = 0;
  // The value's own JSON text, or the reason why the value cannot be written. The writer
  // takes only a quoted run of ASCII that needs no escape, and writes it unchanged.
  virtual pkgpeek::Result<std::string> marshalJson() const = 0;
};

// The name of the operation that yields a value's own JSON text, as error messages show it.
inline constexpr std::string_view kMarshalOperationName = "marshalJson";

struct JsonMember;

class JsonValue {
 public:
  enum class Kind {
    kNull,        // null
    kText,        // a string
    kTextList,    // an array of strings (possibly [])
    kJoinedText,  // one string: the texts joined with a line feed between neighbours
    kUnsigned,    // an unsigned 64-bit integer
    kSigned,      // a signed 64-bit integer
    kOwnJson,     // a value that writes its own JSON text
    kObject,      // members, written in byte order of their keys
    kArray,       // an array of values, in their order (possibly [])
  };

  JsonValue() = default;
  static JsonValue null() { return JsonValue(); }
  static JsonValue text(std::string_view text) {
    JsonValue v(Kind::kText);
    v.text_ = text;
    return v;
  }
  static JsonValue textList(PackedTexts texts) {
    JsonValue v(Kind::kTextList);
    v.packed_ = texts;
    return v;
  }
  static JsonValue joinedText(PackedTexts texts) {
    JsonValue v(Kind::kJoinedText);
    v.packed_ = texts;
    return v;
  }
  static JsonValue unsignedInteger(std::uint64_t number) {
    JsonValue v(Kind::kUnsigned);
    v.number_ = number;
    return v;
  }
  static JsonValue signedInteger(std::int64_t number) {
    JsonValue v(Kind::kSigned);
    v.number_ = static_cast<std::uint64_t>(number);
    return v;
  }
  static JsonValue ownJson(const JsonMarshaler& marshaler) {
    JsonValue v(Kind::kOwnJson);
    v.marshaler_ = &marshaler;
    return v;
  }
  // members may come in any order; keys must be distinct.
  static JsonValue object(std::span<const JsonMember> members) {
    JsonValue v(Kind::kObject);
    v.members_ = members;
    return v;
  }

  // elements must outlive the write, as every view here does.
  static JsonValue array(std::span<const JsonValue> elements) {
    JsonValue v(Kind::kArray);
    v.elements_ = elements;
    return v;
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  PackedTexts packedTexts() const { return packed_; }
  std::uint64_t unsignedInteger() const { return number_; }
  std::int64_t signedInteger() const { return static_cast<std::int64_t>(number_); }
  const JsonMarshaler& marshaler() const { return *marshaler_; }
  std::span<const JsonMember> members() const { return members_; }
  std::span<const JsonValue> elements() const { return elements_; }

 private:
  explicit JsonValue(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::kNull;
  std::string_view text_;
  PackedTexts packed_;
  std::uint64_t number_ = 0;
  const JsonMarshaler* marshaler_ = nullptr;
  std::span<const JsonMember> members_;
  std::span<const JsonValue> elements_;
};

struct JsonMember {
  std::string_view key;
  JsonValue value;
};

}  // namespace pkgpeek
