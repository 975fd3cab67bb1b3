/*
 * Checks the bytes the JSON writer produces, both as one returned string and as pieces handed to a
 * sink. Expected documents are spelled out as literals or computed from the input inside the test.
 * Documents that must succeed as one string go through written(), while tests of refusals call the
 * writer directly to look at the error. FixedMarshaler plays a type that supplies its own JSON,
 * and RecordingSink keeps the pieces so that they can be counted, measured and joined again.
 */
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pkgpeek {
namespace {

using namespace std::string_view_literals;

// A failed write is recorded without ending the test, and the result is read only when it is ok.
// The empty string returned instead equals no expected document, since even an empty text is
// written as two quotes.
std::string written(const JsonValue& value) {
  const auto document = writeJson(value);
  EXPECT_TRUE(document.ok()) << document.error().text;
  return document.ok() ? *document : std::string();
}

struct EscapeCase {
  const char* name;
  // A view carries its own length, so an input may hold a NUL. Such literals need the sv suffix:
  // without it the length would stop at the first NUL.
  std::string_view input;
  std::string_view expected;  // between the quotes
};

TEST(JsonWriter, EscapesTexts) {
  // Some literals are split after a hex escape because \x takes every hex digit that follows:
  // "\x82A" would be read as one escape, not as byte 82 and the letter A.
  const EscapeCase cases[] = {
      {"plain ASCII", "pkgpeek 1.0 (x86_64)", "pkgpeek 1.0 (x86_64)"},
      {"empty", "", ""},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"other controls", "\x0b\x1b\x01\x1f", "\\u000b\\u001b\\u0001\\u001f"},
      {"NUL", "a\0b"sv, "a\\u0000b"},
      {"HTML characters", "<a href=x&y>", "\\u003ca href=x\\u0026y\\u003e"},
      {"slash and DEL raw", "/\x7f", "/\x7f"},
      {"line and paragraph separators", "\xe2\x80\xa8|\xe2\x80\xa9", "\\u2028|\\u2029"},
      {"neighbours of U+2028 raw", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"lone FF", "\xff", "\\ufffd"},
      {"lone continuation", "a\x80z", "a\\ufffdz"},
      {"overlong C0 80", "\xc0\x80", "\\ufffd\\ufffd"},
      {"overlong E0 9F 80", "\xe0\x9f\x80", "\\ufffd\\ufffd\\ufffd"},
      {"overlong F0 8F BF BF", "\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"cut by a letter",
       "\xe2\x82"
       "A",
       "\\ufffd\\ufffdA"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"F5 lead", "\xf5\x80", "\\ufffd\\ufffd"},
      {"encoded U+FFFD raw", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"e acute raw", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"U+10FFFF raw", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"emoji raw", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"cut short at end, 3 bytes", "ab\xe2\x82", "ab\\ufffd\\ufffd"},
      {"cut short at end, 4 bytes", "\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
      {"special after a long plain run", "0123456789abcdefghij<", "0123456789abcdefghij\\u003c"},
      {"multibyte across a word boundary",
       "0123456\xc3\xa9"
       "89abcdef\"",
       "0123456\xc3\xa9"
       "89abcdef\\\""},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(JsonValue::text(c.input)), "\"" + std::string(c.expected) + "\"");
  }
}

// Each of the 32 control characters: the five short escapes (8 to 13 but the vertical tab),
// \u00xx in lower-case hex for the others.
TEST(JsonWriter, EscapesEveryControlCharacter) {
  // Indexed by byte - 8, so 8 gives b and 12 gives f. The space only fills the slot of 11, the
  // vertical tab, which has no short escape here and is never looked up.
  const std::string_view shortLetters = "btn fr";
  const std::string_view hex = "0123456789abcdef";
  for (int byte = 0; byte < 32; ++byte) {
    SCOPED_TRACE(byte);
    const bool hasShort = byte >= 8 && byte <= 13 && byte != 11;
    const std::string expected =
        hasShort ? std::string("\\") + shortLetters[static_cast<std::size_t>(byte - 8)]
                 : std::string("\\u00") + hex[static_cast<std::size_t>(byte >> 4)] +
                       hex[static_cast<std::size_t>(byte & 15)];
    // Built with a count of 1 so that byte 0 is a text of one NUL, not an empty one. The temporary
    // string lives until the whole expression has been evaluated, so its bytes are there during
    // the write.
    EXPECT_EQ(written(JsonValue::text(std::string(1, static_cast<char>(byte)))),
              "\"" + expected + "\"");
  }
}

// Plain runs are skipped eight bytes at a time: a byte must be written the same wherever
// it falls within a run.
TEST(JsonWriter, WritesEachByteAlikeAtEveryPosition) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string alone = written(JsonValue::text(std::string(1, static_cast<char>(byte))));
    // Drops the two quotes, leaving what this byte is written as: '<' alone gives eight
    // characters, of which the middle six are kept. Bytes from 0x80 up are malformed alone, and
    // the ASCII letters put around them below cannot complete them, so the same replacement is due
    // there.
    const std::string escape = alone.substr(1, alone.size() - 2);
    // Every input is 17 bytes long: two groups of eight and one byte over. The byte under test
    // thus takes each place in both groups and the place after them.
    for (std::size_t before = 0; before < 17; ++before) {
      std::string input(before, 'a');
      input += static_cast<char>(byte);
      input += std::string(16 - before, 'b');
      const std::string expected =
          "\"" + std::string(before, 'a') + escape + std::string(16 - before, 'b') + "\"";
      // Stops at the first mismatch, as one fault could otherwise be reported for up to 256 * 17 =
      // 4352 inputs.
      ASSERT_EQ(written(JsonValue::text(input)), expected) << "byte " << byte << " at " << before;
    }
  }
}

// The keys are chosen to tell orderings apart. With signed chars the key starting with C3 would
// come first instead of last, and "a" must precede "ab", which it begins.
TEST(JsonWriter, OrdersMembersByUnsignedBytesOfTheirKeys) {
  const JsonMember members[] = {
      {"\xc3\xa9", JsonValue::null()}, {"b", JsonValue::null()}, {"ab", JsonValue::null()},
      {"a", JsonValue::null()},        {"Z", JsonValue::null()}, {"<", JsonValue::null()},
  };
  EXPECT_EQ(written(JsonValue::object(members)),
            "{\"\\u003c\":null,\"Z\":null,\"a\":null,\"ab\":null,\"b\":null,\"\xc3\xa9\":null}");
}

// Members are given out of order at both levels, so the inner object has to be sorted as well as
// the envelope.
TEST(JsonWriter, WritesNestedObjectsCompactly) {
  const JsonMember inner[] = {{"size", JsonValue::unsignedInteger(7)},
                              {"name", JsonValue::text("x")}};
  const JsonMember envelope[] = {{"result", JsonValue::object(inner)},
                                 {"error", JsonValue::null()}};
  EXPECT_EQ(written(JsonValue::object(envelope)),
            R"({"error":null,"result":{"name":"x","size":7}})");
  const JsonMember errorDocument[] = {{"result", JsonValue::null()},
                                      {"error", JsonValue::text("Path cannot be empty!")}};
  EXPECT_EQ(written(JsonValue::object(errorDocument)),
            R"({"error":"Path cannot be empty!","result":null})");
  EXPECT_EQ(written(JsonValue::object({})), "{}");
}

struct PackedCase {
  const char* name;
  JsonValue value;
  std::string_view expected;
};

// Packed texts are strings that each end in a NUL, given with their count, so "\0" with a count of
// 1 is one empty string and not an empty list. Joining puts a newline between strings only: two
// empty ones give a single \n. In the malformed case E2 is replaced without swallowing the NUL
// after it, so "b" stays a separate string. The smallest signed number is there because its
// magnitude does not fit in a signed 64-bit integer.
TEST(JsonWriter, WritesPackedTextsAndNumbers) {
  const PackedCase cases[] = {
      {"null", JsonValue::null(), "null"},
      {"empty list", JsonValue::textList({}), "[]"},
      {"one empty string", JsonValue::textList({"\0"sv, 1}), R"([""])"},
      {"list", JsonValue::textList({"A\0B\0"sv, 2}), R"(["A","B"])"},
      {"list escapes each string", JsonValue::textList({"a\"\0<\0\0"sv, 3}),
       R"(["a\"","\u003c",""])"},
      {"malformed byte before a boundary", JsonValue::textList({"\xe2\0b\0"sv, 2}),
       R"(["\ufffd","b"])"},
      {"joined", JsonValue::joinedText({"one\0two\0"sv, 2}), R"("one\ntwo")"},
      {"joined single", JsonValue::joinedText({"one\0"sv, 1}), R"("one")"},
      {"joined none", JsonValue::joinedText({}), R"("")"},
      {"joined empty neighbours", JsonValue::joinedText({"\0\0"sv, 2}), R"("\n")"},
      {"zero", JsonValue::unsignedInteger(0), "0"},
      {"largest", JsonValue::unsignedInteger(UINT64_MAX), "18446744073709551615"},
      {"ten", JsonValue::unsignedInteger(10), "10"},
      {"signed zero", JsonValue::signedInteger(0), "0"},
      {"signed", JsonValue::signedInteger(2), "2"},
      {"negative", JsonValue::signedInteger(-1), "-1"},
      {"smallest signed", JsonValue::signedInteger(INT64_MIN), "-9223372036854775808"},
  };
  for (const PackedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.value), c.expected);
  }
}

// Answers with the result it was built with, a text or a failure, and gives the same answer
// however often it is asked.
class FixedMarshaler : public JsonMarshaler {
 public:
  explicit FixedMarshaler(pkgpeek::Result<std::string> result) : result_(std::move(result)) {}
  // This name shows up in the error texts that the tests below compare in full.
  std::string_view typeName() const override { return "DateTime"; }
  pkgpeek::Result<std::string> marshalJson() const override { return result_; }

 private:
  pkgpeek::Result<std::string> result_;
};

// Only a quoted run of ASCII that needs no escape is taken, unchanged; any other text, even
// one JSON value, is refused rather than parsed.
TEST(JsonWriter, WritesOwnJsonOnlyWhenItIsAPlainString) {
  const std::string_view plain[] = {
      R"("0001-01-01T00:00:00Z")",
      R"("-0001-12-31T23:59:59+05:45")",
      R"("")",
  };
  for (const std::string_view text : plain) {
    SCOPED_TRACE(std::string(text));
    const FixedMarshaler marshaler{std::string(text)};
    EXPECT_EQ(written(JsonValue::ownJson(marshaler)), text);
  }
  // The lone quote is both first and last character, so checking the two ends is not enough
  // without a check of the length. "a<b" is valid JSON but is refused because the writer would
  // have escaped the '<'.
  const std::string_view refused[] = {
      "",
      "\"",
      "x\"",
      "\"a",
      "\"a\"b\"",
      " \"a\"",
      "\"a\" ",
      "\"a<b\"",
      R"("A\u0041")",
      "\"a\x01\"",
      "-12",
      "null",
      "[1, 2]",
      "{\"a\":\"b\"}",
      "\"\xc3\xa9\"",
      "\"\xe2\x80\xa8\"",
  };
  for (const std::string_view text : refused) {
    SCOPED_TRACE(std::string(text));
    const FixedMarshaler marshaler{std::string(text)};
    // The second member is fine by itself, which shows that one refused value fails the whole
    // document.
    const JsonMember members[] = {{"build_date", JsonValue::ownJson(marshaler)},
                                  {"name", JsonValue::text("x")}};
    const auto document = writeJson(JsonValue::object(members));
    ASSERT_FALSE(document.ok());
    EXPECT_EQ(document.error().text,
              "json: error calling marshalJson for type DateTime: not a plain JSON string");
  }
}

// The marshaler's own message is kept unchanged after the prefix that names its type.
TEST(JsonWriter, ReportsTheMarshalersFailureAndNoDocument) {
  const FixedMarshaler refusing{pkgpeek::Failure{"year outside of range [0,9999]"}};
  const JsonMember members[] = {{"build_date", JsonValue::ownJson(refusing)},
                                {"name", JsonValue::text("x")}};
  const auto document = writeJson(JsonValue::object(members));
  ASSERT_FALSE(document.ok());
  EXPECT_EQ(document.error().text,
            "json: error calling marshalJson for type DateTime: year outside of range [0,9999]");
}

// Arrays keep their elements' order; objects inside are ordered each on its own, and the own
// texts of elements come out in place, in both passes; a refusal inside fails the document.
TEST(JsonWriter, WritesArraysOfValuesInTheirOrder) {
  const FixedMarshaler first{std::string(R"("2026-01-01T00:00:00Z")")};
  const FixedMarshaler second{std::string(R"("2026-02-02T00:00:00Z")")};
  const JsonMember one[] = {{"key_id", JsonValue::text("b")},
                            {"created", JsonValue::ownJson(first)}};
  const JsonMember two[] = {{"created", JsonValue::ownJson(second)},
                            {"algorithm", JsonValue::null()}};
  // A text list used as an array element, which must come out as a list within a list: [["x"]].
  const JsonValue nested[] = {JsonValue::textList({"x\0"sv, 1})};
  const JsonValue elements[] = {JsonValue::object(one), JsonValue::null(), JsonValue::object(two),
                                JsonValue::array({}), JsonValue::array(nested)};
  // "z" is given first but written last, so the own texts are needed in the order second, first,
  // second. A writer that matched them to values by the order given here would mix up the dates.
  const JsonMember envelope[] = {{"z", JsonValue::array(elements)},
                                 {"a", JsonValue::ownJson(second)}};
  EXPECT_EQ(written(JsonValue::object(envelope)),
            R"({"a":"2026-02-02T00:00:00Z","z":[{"created":"2026-01-01T00:00:00Z","key_id":"b"},)"
            R"(null,{"algorithm":null,"created":"2026-02-02T00:00:00Z"},[],[["x"]]]})");
  EXPECT_EQ(written(JsonValue::array({})), "[]");

  const FixedMarshaler refusing{pkgpeek::Failure{"timezone hour outside of range [0,23]"}};
  const JsonMember refused[] = {{"created", JsonValue::ownJson(refusing)}};
  // The refusal comes in the second element, after an object that can be written.
  const JsonValue withRefusal[] = {JsonValue::object(one), JsonValue::object(refused)};
  const auto document = writeJson(JsonValue::array(withRefusal));
  ASSERT_FALSE(document.ok());
  EXPECT_EQ(document.error().text,
            "json: error calling marshalJson for type DateTime: timezone hour outside of range "
            "[0,23]");
}

// Records each piece it takes; refuses the piece numbered stopAt (from 1), if any.
class RecordingSink final : public JsonSink {
 public:
  // With the default of 0 no piece is refused, since the count is at least 1 by the time it is
  // compared.
  explicit RecordingSink(std::size_t stopAt = 0) : stopAt_(stopAt) {}
  bool take(std::string_view piece) override {
    // Copies the bytes, so the record does not depend on the writer's buffer after the call. A
    // refused piece is recorded too, and counts in pieces.size().
    pieces.emplace_back(piece);
    return pieces.size() != stopAt_;
  }
  std::string joined() const {
    std::string all;
    for (const std::string& piece : pieces) all += piece;
    return all;
  }
  std::vector<std::string> pieces;

 private:
  std::size_t stopAt_;
};

// Plain runs, escapes of two and six bytes, raw multi-byte characters and a replaced byte,
// so that piece boundaries fall inside each of them at one size or another.
struct MixedDocument {
  // The order of these members matters: they are initialized as declared, and inner uses date just
  // as envelope uses inner.
  FixedMarshaler date{std::string(R"("2026-12-15T03:31:49Z")")};
  JsonMember inner[4] = {
      {"name", JsonValue::text("pkg\x01\"<>&\xe2\x80\xa8\xc3\xa9\xffname")},
      {"group", JsonValue::textList({"a\0\tb\0"sv, 2})},
      {"build_date", JsonValue::ownJson(date)},
      {"size", JsonValue::unsignedInteger(18446744073709551615u)},
  };
  JsonMember envelope[2] = {{"result", JsonValue::object(inner)}, {"error", JsonValue::null()}};
  JsonValue value() const { return JsonValue::object(envelope); }
};

TEST(JsonWriterPieces, JoinToTheDocumentInPiecesOfExactlyTheSizeAsked) {
  const MixedDocument mixed;
  const std::string document = written(mixed.value());
  for (const bool line : {false, true}) {
    const std::string expected = line ? document + "\n" : document;
    // Runs from single bytes to one more than the whole output, so an exact fit and a piece size
    // that is never filled are both covered.
    for (std::size_t pieceSize = 1; pieceSize <= expected.size() + 1; ++pieceSize) {
      SCOPED_TRACE((line ? "line, pieces of " : "document, pieces of ") +
                   std::to_string(pieceSize));
      RecordingSink sink;
      const auto length = line ? writeJsonLine(mixed.value(), sink, pieceSize)
                               : writeJson(mixed.value(), sink, pieceSize);
      ASSERT_TRUE(length.ok()) << length.error().text;
      // The length returned leaves out the newline, even when a line is written.
      EXPECT_EQ(*length, document.size());
      ASSERT_EQ(sink.joined(), expected);
      // Division rounded up: 10 bytes in pieces of 3 make (10 + 2) / 3 = 4 pieces. An exact fit
      // therefore leaves no empty piece at the end.
      ASSERT_EQ(sink.pieces.size(), (expected.size() + pieceSize - 1) / pieceSize);
      // The last piece is skipped because it may be shorter.
      for (std::size_t i = 0; i + 1 < sink.pieces.size(); ++i) {
        ASSERT_EQ(sink.pieces[i].size(), pieceSize) << "piece " << i;
      }
    }
  }
}

TEST(JsonWriterPieces, LineUpToThePieceSizeIsOnePiece) {
  // A text of n plain bytes is a document of n + 2 bytes, and a line of n + 3.
  const std::string text(kJsonPieceSize - 3, 'a');
  RecordingSink whole;
  ASSERT_TRUE(writeJsonLine(JsonValue::text(text), whole).ok());
  ASSERT_EQ(whole.pieces.size(), 1u);
  EXPECT_EQ(whole.pieces[0].size(), kJsonPieceSize);
  EXPECT_EQ(whole.pieces[0].back(), '\n');

  const std::string longer = text + '<';  // one escape more: six bytes longer
  RecordingSink split;
  ASSERT_TRUE(writeJsonLine(JsonValue::text(longer), split).ok());
  ASSERT_EQ(split.pieces.size(), 2u);
  EXPECT_EQ(split.pieces[0].size(), kJsonPieceSize);
  EXPECT_EQ(split.pieces[1], "003c\"\n");
}

TEST(JsonWriterPieces, StopsAtTheFirstPieceRefused) {
  // Six thousand escapes in pieces of 1000 bytes: refusing the third piece ends the write.
  const std::string text(1000, '\x01');
  const JsonMember members[] = {{"a", JsonValue::text(text)}, {"b", JsonValue::text(text)}};
  RecordingSink sink(3);
  const auto length = writeJsonLine(JsonValue::object(members), sink, 1000);
  ASSERT_TRUE(length.ok()) << length.error().text;
  // Each text becomes 6000 bytes of escapes, and the braces, keys, colons, comma and quotes add
  // 15. The length is that of the whole document although the sink stopped early, and a refusing
  // sink is not reported as a failure.
  EXPECT_EQ(*length, 12015u);
  EXPECT_EQ(sink.pieces.size(), 3u);
}

TEST(JsonWriterPieces, FailureHandsNothingToTheSink) {
  const FixedMarshaler refusing{pkgpeek::Failure{"DateTime.marshalJson: no"}};
  const std::string text(5000, 'x');
  // The long text comes first and would fill many pieces of 100 bytes, so the sink stays empty
  // only if the marshaler is asked before any piece is handed over.
  const JsonMember members[] = {{"a", JsonValue::text(text)}, {"b", JsonValue::ownJson(refusing)}};
  RecordingSink sink;
  const auto length = writeJsonLine(JsonValue::object(members), sink, 100);
  ASSERT_FALSE(length.ok());
  EXPECT_EQ(length.error().text,
            "json: error calling marshalJson for type DateTime: DateTime.marshalJson: no");
  EXPECT_TRUE(sink.pieces.empty());
}

}  // namespace
}  // namespace pkgpeek
