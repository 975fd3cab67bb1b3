// Whether a package's header says what the repository's primary file says of it: the names
// of the fields on which they disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pkgpeek/rpm/package.h"
#include "repo/index.h"

namespace pkgpeek::repo {

// The fields compared, under the names the disagreements are given by.
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kEpoch = "epoch";
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kRelease = "release";
inline constexpr std::string_view kArch = "arch";
inline constexpr std::string_view kBuildTime = "build_time";
inline constexpr std::string_view kHeaderRange = "header_range";
inline constexpr std::string_view kPackageSize = "package_size";

// The names of the fields, in the order above, on which entry and package disagree; empty
// when all agree. fileSize is the package file's size (a local file's, or the total that a
// server's Content-Range told); package_size is compared only when it is known. A primary
// without an epoch, or with "0", agrees with a header without one. A primary without a header
// range or a build time disagrees with a header that has them, and the reverse. A source
// package's arch agrees with "src", as createrepo_c writes it, as well as with its header's.
std::vector<std::string_view> disagreements(const PackageEntry& entry, const rpm::Package& package,
                                            std::optional<std::uint64_t> fileSize);

// disagreements() for a package read from path: a local file's size is that of its status
// now; a URL's (remote) is toldSize, the length its server told, and package_size is not
// compared when it told none.
std::vector<std::string_view> disagreementsOfRead(const PackageEntry& entry,
                                                  const rpm::Package& package,
                                                  const std::string& path, bool remote,
                                                  std::optional<std::uint64_t> toldSize);

// Where the package's header structure lies, as createrepo_c's header range gives it.
HeaderRange headerRangeOf(const rpm::Package& package);

}  // namespace pkgpeek::repo
