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

// Whether text is a host with an optional port: what may stand between "://" and the path.
bool isHostAndPort(std::string_view text) {
  std::size_t portColon = std::string_view::npos;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < text.size() && text[close + 1] != ':') return false;
    portColon = close + 1 < text.size() ? close + 1 : std::string_view::npos;
  } else {
    portColon = text.find(':');
    const std::string_view host = text.substr(0, portColon);
    const auto hostCharacter = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
             std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
    };
    if (!std::all_of(host.begin(), host.end(), hostCharacter)) return false;
  }
  if (portColon == std::string_view::npos) return true;
  const std::string_view port = text.substr(portColon + 1);
  return std::all_of(port.begin(), port.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

bool isRemoteUrl(std::string_view text) {
  return startsWithNoCase(text, "http://") || startsWithNoCase(text, "https://");
}

// scheme "://" [user [":" password] "@"] host [":" port] ["/" path] ["?" query] ["#" fragment]
//
// The user information ends at the authority's last "@". A password may hold a "/", "?" or
// "#" that was not encoded, which ends the authority early ("http://alice:pa/ss@host/x"): the
// authority before it is then no host and port, and everything up to the URL's last "@" is
// dropped, since any of it may be the password.
std::string urlForDisplay(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  const std::size_t authorityStart = schemeEnd + 3;
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
  const std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  std::size_t userEnd = authority.rfind('@');
  if (userEnd != std::string_view::npos) {
    userEnd += authorityStart;
  } else if (!isHostAndPort(authority)) {
    userEnd = url.rfind('@');
    if (userEnd < authorityStart) userEnd = std::string_view::npos;
  }
  if (userEnd == std::string_view::npos) return std::string(url);
  std::string shown(url.substr(0, authorityStart));
  shown.append(url.substr(userEnd + 1));
  return shown;
}

}  // namespace remote
}  // namespace v0
}  // namespace pkgpeek
