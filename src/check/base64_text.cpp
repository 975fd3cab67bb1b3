#include "check/base64_text.h"

#include <array>
#include <cstddef>

namespace pkgpeek::check {
namespace {

constexpr std::uint8_t kNotInAlphabet = 0xff;
constexpr std::size_t kLineCharacters = 64;

constexpr std::array<std::uint8_t, 256> makeValues() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotInAlphabet);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> kValues = makeValues();

// One line, or lines of exactly kLineCharacters but the last (1 to kLineCharacters), each
// ended by a line feed but perhaps the last.
bool laidOutAsRpmWrites(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return true;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::size_t length = end - at;
    const bool last = end + 1 >= text.size();
    if (length == 0 || length > kLineCharacters || (!last && length != kLineCharacters)) {
      return false;
    }
    at = end + 1;
  }
  return true;
}

}  // namespace

bool decodeBase64(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  if (!laidOutAsRpmWrites(text)) return false;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  std::size_t characters = 0;
  std::size_t padding = 0;
  for (const char c : text) {
    if (c == '\n') continue;
    ++characters;
    if (c == '=') {
      if (++padding > 2) return false;
      continue;
    }
    const std::uint8_t value = kValues[static_cast<unsigned char>(c)];
    if (value == kNotInAlphabet || padding != 0) return false;
    bits = (bits << 6) | value;
    if (characters % 4 == 0) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
    }
  }
  if (characters == 0 || characters % 4 != 0) return false;
  // The last group: two characters carry one byte and four spare bits, three carry two bytes
  // and two spare bits; the spare bits must be zero.
  if (padding == 2) {
    if ((bits & 0x0f) != 0) return false;
    out.push_back(static_cast<std::uint8_t>(bits >> 4));
  } else if (padding == 1) {
    if ((bits & 0x03) != 0) return false;
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return true;
}

}  // namespace pkgpeek::check
