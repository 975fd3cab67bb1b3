// Strict base64 against RFC 4648's vectors and the text rpm writes, and every way a text can
// stray from it.
#include "check/base64_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
  };
  std::vector<std::uint8_t> out = {9, 9};  // replaced, not appended to
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    ASSERT_TRUE(decodeBase64(c.text, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
  }
}

TEST(Base64Text, RefusesAnythingElse) {
  const std::string_view refused[] = {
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
      "Zm9v\nYmFy",       // a line break
      "Zm9vYmFy\n",       //
      " Zm9v",            // white space
      "Zm9vYmFy\n=NLs1",  // an armor checksum line
      "Zm9vYmFy=NLs",     // the checksum without its line break
      "Zm-_",             // the URL-safe alphabet
      std::string_view("Zm\0v", 4),
      "Zm9v\xc3\xa9==",  // not ASCII
  };
  std::vector<std::uint8_t> out;
  for (const std::string_view text : refused) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(decodeBase64(text, out));
  }
}

}  // namespace
