// Digests against the published test vectors, whole and in pieces, and the names a
// repository index uses.
#include "digest/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using pkgpeek::digest::Algorithm;
using pkgpeek::digest::algorithmNamed;
using pkgpeek::digest::digestBytes;
using pkgpeek::digest::Hasher;
using pkgpeek::digest::hexDigest;

// The span returned points at the caller's characters and copies nothing, so the text must outlive
// it. The string literals passed here do.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Digest, KnownVectorsWholeAndInPieces) {
  struct Case {
    Algorithm algorithm;
    std::string_view hex;  // of "abc"
  };
  const Case cases[] = {
      {Algorithm::kMd5, "900150983cd24fb0d6963f7d28e17f72"},
      {Algorithm::kSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Algorithm::kSha224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {Algorithm::kSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Algorithm::kSha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
       "34c825a7"},
      {Algorithm::kSha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
       "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {Algorithm::kSha3x256, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexDigest(c.algorithm, bytesOf("abc")), c.hex);
    // A raw byte is written as two hex digits, so the size follows from the vector's length: 16
    // bytes give the 32 digits of MD5, and 48 bytes the 96 of SHA-384.
    EXPECT_EQ(digestBytes(c.algorithm) * 2, c.hex.size());
    Hasher hasher(c.algorithm);
    hasher.update(bytesOf("a"));
    // An empty piece must leave the running state as it was, or the digest of "a" and "bc" would
    // no longer be that of "abc".
    hasher.update(bytesOf(""));
    hasher.update(bytesOf("bc"));
    EXPECT_EQ(hasher.finishHex(), c.hex);
    // After a digest the hasher starts again.
    hasher.update(bytesOf("abc"));
    // Without the restart, the second digest would cover more than this one "abc" and differ from
    // the vector.
    EXPECT_EQ(hasher.finishHex(), c.hex);
  }
}

TEST(Digest, NamesOfARepositoryIndex) {
  EXPECT_EQ(algorithmNamed("sha"), Algorithm::kSha1);
  EXPECT_EQ(algorithmNamed("sha256"), Algorithm::kSha256);
  EXPECT_EQ(algorithmNamed("sha512"), Algorithm::kSha512);
  // Names are matched by exact case, and an unknown or empty name gives no algorithm instead of a
  // default.
  EXPECT_EQ(algorithmNamed("SHA256"), std::nullopt);
  EXPECT_EQ(algorithmNamed("crc32"), std::nullopt);
  EXPECT_EQ(algorithmNamed(""), std::nullopt);
}

}  // namespace
