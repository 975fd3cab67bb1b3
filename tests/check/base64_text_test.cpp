// Strict base64 against RFC 4648's vectors and the text rpm writes, on one line and in lines
// of 64 characters, and every way a text can stray from them.
#include "check/base64_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kit/openpgp_signatures.h"

namespace {

using pkgpeek::check::decodeBase64;

TEST(Base64Text, DecodesWhatRpmWrites) {
  struct Case {
    std::string_view text;
    std::string bytes;
  };
  const Case cases[] = {
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYmFy\n", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
  };
  std::vector<std::uint8_t> out = {9, 9};  // replaced, not appended to
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    ASSERT_TRUE(decodeBase64(c.text, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
  }
  // rpm's encoder writes lines of 64 characters, each ended by a line feed.
  for (const std::size_t size : {47, 48, 49, 96, 100}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    const std::string line = testkit::base64Text(bytes);
    std::string lines;
    for (std::size_t at = 0; at < line.size(); at += 64) lines += line.substr(at, 64) + "\n";
    for (const std::string& text : {line, lines, lines.substr(0, lines.size() - 1)}) {
      ASSERT_TRUE(decodeBase64(text, out));
      EXPECT_EQ(out, bytes);
    }
  }
}

TEST(Base64Text, RefusesAnythingElse) {
  const std::string a64(64, 'A');
  const std::string refused[] = {
      "",
      "Zg",               // no padding
      "Zg=",              // too little padding
      "Zm9vY",            // not a multiple of four
      "Z===",             // three padding characters
      "====",             //
      "Zg==Zg==",         // padding inside
      "Zm=v",             //
      "Zh==",             // spare bits not zero
      "Zm9=",             //
      "Zm9v\nYmFy",       // a line of less than 64 characters before another
      a64 + "A\nAAA=\n",  // a line of more
      "Zm9vYmFy\n\n",     // an empty line
      "\nZm9vYmFy",       //
      "\n",               //
      "Zm9vYmFy\r\n",     // a carriage return
      " Zm9v",            // white space
      "Zm9vYmFy\n=NLs1",  // an armor checksum line
      "Zm9vYmFy=NLs",     // the checksum without its line break
      "Zm-_",             // the URL-safe alphabet
      std::string("Zm\0v", 4),
      "Zm9v\xc3\xa9==",  // not ASCII
  };
  std::vector<std::uint8_t> out;
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeBase64(text, out));
  }
}

}  // namespace
