#include "tool/quoted_text.h"

#include <gtest/gtest.h>

#include <string_view>

#include "tool/unicode_printable.h"

namespace pkgpeek {
namespace {

using namespace std::string_view_literals;

TEST(QuotedText, QuotesAndEscapes) {
  const struct {
    const char* name;
    // A string_view carries its own length, which the row of control bytes needs: its sv literal
    // keeps the leading \x00, where a plain const char* would end and give an empty input.
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "yes", R"("yes")"},
      {"space raw", "a b", R"("a b")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL", "\x00\x01\x1b\x7f"sv, R"("\x00\x01\x1b\x7f")"},
      {"invalid bytes", "\xff\xc0\x80\xed\xa0\x80", R"("\xff\xc0\x80\xed\xa0\x80")"},
      {"cut short at end", "a\xe2\x82", R"("a\xe2\x82")"},
      {"printable letter", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"printable CJK ideograph", "\xe4\xb8\xad", "\"\xe4\xb8\xad\""},
      {"encoded U+FFFD is a symbol", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"emoji is a symbol", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"unassigned", "\xef\xbf\xbf", R"("\uffff")"},
      {"plane 14 format", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"largest code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoteText(c.input), c.expected);
  }
}

TEST(UnicodePrintable, FollowsGeneralCategories) {
  const struct {
    char32_t codePoint;
    bool printable;
  } cases[] = {
      {0x20, true},      {0x1F, false},   {0x7E, true},     {0x7F, false},    {0xA0, false},
      {0xA1, true},      {0xAD, false},   {0x0300, true},   {0x4E00, true},   {0x9FFF, true},
      {0xAC00, true},    {0xD7A3, true},  {0xD800, false},  {0xE000, false},  {0xFFFD, true},
      {0x1F600, true},   {0x20000, true}, {0xE0001, false}, {0xF0000, false}, {0x10FFFF, false},
      {0x110000, false},
  };
  for (const auto& c : cases) {
    // The cast makes the trace a decimal number, such as 173 for 0xAD.
    SCOPED_TRACE(static_cast<unsigned>(c.codePoint));
    EXPECT_EQ(isPrintable(c.codePoint), c.printable);
  }
}

}  // namespace
}  // namespace pkgpeek
