// Message digests of bytes: the checksums a repository index gives for its files, and the
// digests a package's signature section keeps of its header.
//
// The hashing is Debian's nettle, which picks the CPU's SHA instructions where present; this
// module only names the algorithms and spells digests as lower-case hexadecimal. Nothing here
// allocates while hashing or can fail: a Hasher is a fixed-size value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pkgpeek::digest {

// kSha3x256 is SHA3-256, which rpm 6 keeps of a package's header; no repository index names it.
enum class Algorithm { kMd5, kSha1, kSha224, kSha256, kSha384, kSha512, kSha3x256 };

// The algorithm a repository index names: "md5", "sha" or "sha1", "sha224", "sha256",
// "sha384", "sha512"; none for any other name.
std::optional<Algorithm> algorithmNamed(std::string_view name);

// The digest's length in bytes.
std::size_t digestBytes(Algorithm algorithm);

class Hasher {
 public:
  explicit Hasher(Algorithm algorithm);

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given since the start, in lower-case hexadecimal; the Hasher
  // then starts again.
  std::string finishHex();

 private:
  // Large enough and aligned for the state of each algorithm above (checked where it is used).
  static constexpr std::size_t kStateBytes = 384;

  const void* hash_;  // nettle's description of the algorithm
  alignas(16) std::array<std::uint8_t, kStateBytes> state_{};
};

// The digest of `bytes` in lower-case hexadecimal.
std::string hexDigest(Algorithm algorithm, std::span<const std::uint8_t> bytes);

}  // namespace pkgpeek::digest
