// The URL texts of pkgpeek/remote.h, which need no network: built whether or not libcurl is.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "pkgpeek/remote.h"

namespace pkgpeek {
inline namespace v0 {
namespace remote {
namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool isRemoteUrl(std::string_view text) {
  return startsWithNoCase(text, "http://") || startsWithNoCase(text, "https://");
}

// scheme "://" [user [":" password] "@"] host [":" port] ["/" path] ["?" query] ["#" fragment]
std::string urlForDisplay(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  const std::size_t authorityStart = schemeEnd + 3;
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
  const std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string shown(url.substr(0, authorityStart));
  shown.append(url.substr(authorityStart + at + 1));
  return shown;
}

}  // namespace remote
}  // namespace v0
}  // namespace pkgpeek
