/*
 * Turns an Algorithm into nettle's descriptor, a table of sizes and function pointers, and does
 * all hashing through it, so that describe is the one place that tells the algorithms apart. A
 * Hasher keeps that descriptor and a block of raw state bytes: the constructor initialises the
 * state, update feeds it and finishHex reads it out. hexDigest runs these three steps for bytes
 * that are already in one piece.
 */
#include "digest/digest.h"

#include <nettle/nettle-meta.h>
#include <nettle/sha2.h>
#include <nettle/sha3.h>

#include <span>

#include "base/hex_text.h"

namespace pkgpeek::digest {
namespace {

const nettle_hash& describe(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kMd5:
      return nettle_md5;
    case Algorithm::kSha1:
      return nettle_sha1;
    case Algorithm::kSha224:
      return nettle_sha224;
    case Algorithm::kSha256:
      return nettle_sha256;
    case Algorithm::kSha384:
      return nettle_sha384;
    case Algorithm::kSha512:
      return nettle_sha512;
    case Algorithm::kSha3x256:
      // Leaves the switch for the return below it, so that every path returns a descriptor.
      break;
  }
  return nettle_sha3_256;
}

// The Hasher stores its descriptor as an untyped pointer; the cast holds because the constructor
// sets it from describe.
const nettle_hash& described(const void* hash) {
  return *static_cast<const nettle_hash*>(hash);
}

}  // namespace

std::optional<Algorithm> algorithmNamed(std::string_view name) {
  struct Named {
    std::string_view name;
    Algorithm algorithm;
  };
  // Names match exactly, case included: "SHA256" gives none.
  static constexpr Named kNames[] = {
      {"md5", Algorithm::kMd5},       {"sha", Algorithm::kSha1},
      {"sha1", Algorithm::kSha1},     {"sha224", Algorithm::kSha224},
      {"sha256", Algorithm::kSha256}, {"sha384", Algorithm::kSha384},
      {"sha512", Algorithm::kSha512},
  };
  for (const Named& named : kNames) {
    if (named.name == name) return named.algorithm;
  }
  return std::nullopt;
}

std::size_t digestBytes(Algorithm algorithm) {
  return describe(algorithm).digest_size;
}

Hasher::Hasher(Algorithm algorithm) : hash_(&describe(algorithm)) {
  // sha3_256's state is the largest of these (about 344 bytes), then sha512's.
  static_assert(sizeof(sha3_256_ctx) <= kStateBytes && alignof(sha3_256_ctx) <= 16);
  static_assert(sizeof(sha512_ctx) <= kStateBytes && alignof(sha512_ctx) <= 16);
  described(hash_).init(state_.data());
}

void Hasher::update(std::span<const std::uint8_t> bytes) {
  described(hash_).update(state_.data(), bytes.size(), bytes.data());
}

std::string Hasher::finishHex() {
  const nettle_hash& hash = described(hash_);
  // Sized for the longest digest, 64 bytes; SHA-256 fills the first 32, which become 64
  // characters.
  std::array<std::uint8_t, SHA512_DIGEST_SIZE> digest{};
  hash.digest(state_.data(), hash.digest_size, digest.data());
  std::string text(std::size_t{2} * hash.digest_size, '\0');
  writeLowerHex(std::span(digest).first(hash.digest_size), text.data());
  return text;
}

std::string hexDigest(Algorithm algorithm, std::span<const std::uint8_t> bytes) {
  Hasher hasher(algorithm);
  hasher.update(bytes);
  return hasher.finishHex();
}

}  // namespace pkgpeek::digest
