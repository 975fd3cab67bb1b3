// The integrity facts of an opened package: whether its header section matches the digests
// that its signature section keeps of it, and what its OpenPGP header signatures claim.
//
// The header digests are the signature section's SHA-256 of the header (tag 273) and its
// SHA3-256 (tag 279, from rpm 6), or, when neither is there, its SHA-1 (tag 269), each
// compared with the digest computed over the header section as read: its 16-byte header
// record, its index and its store (not the padding after it). These are the bytes rpm covers:
// rpm refuses any header record other than the usual one, and a byte changed in the index or
// the store changes every digest.
//
// The signatures are OpenPGP packets, parsed, not verified (check/signature_packet.h): the
// packet of tag 268 (RSA, and EdDSA from some signers), of tag 267 (DSA, EdDSA from rpm 4.18),
// and each string of tag 278 (OPENPGP, from rpm 6: any number of signatures, each a packet in
// base64, check/base64_text.h); rpm 6 may add a legacy 268 or 267 for older readers.
// A header blob of an installed-package database (a Package with no header record) has no
// signature section: rpm keeps these tags as entries of the header itself, and there the
// digest covers the immutable region only, the header as the package file held it before rpm
// added its install-time entries. The region is the one whose entry (tag 63) is the header's
// first; its trailer gives the region's entry count (the first entries of the index) and data
// length (the start of the store), and the digest is computed over the usual header record
// with these two numbers, then those index records and those store bytes. A digest with no
// such region to cover, or a trailer that points outside the index, is a mismatch.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "check/signature_packet.h"
#include "pkgpeek/rpm/package.h"

namespace pkgpeek::check {

// The signature section's tags of rpm 6: its OpenPGP signatures, and the SHA3-256 digest of
// the header in hexadecimal.
inline constexpr auto kOpenPgpTag = static_cast<rpm::SignatureTag>(278);
inline constexpr auto kSha3HeaderTag = static_cast<rpm::SignatureTag>(279);

// The most strings of tag 278 that are read as signatures. A package signer adds a few; an
// entry with more is one signature that cannot be parsed, so that the facts and the member
// that describes them stay small whatever the entry claims.
inline constexpr std::uint32_t kMostOpenPgpSignatures = 256;

enum class HeaderDigest { kOk, kMismatch, kAbsent };

// "ok", "mismatch" or "absent".
std::string_view headerDigestText(HeaderDigest digest);

// What a signature entry holds: nothing, or a packet whose facts were or could not be read.
struct Signature {
  // The facts, or nullopt when the packet cannot be parsed, or its entry is not BIN (268,
  // 267) or not a string type or too many strings (278), or its string is not strict base64.
  std::optional<SignatureFacts> facts;
};

struct PackageCheck {
  HeaderDigest headerDigest = HeaderDigest::kAbsent;
  // The package's signature as older readers see it: tag 268, else tag 267, else the first
  // OPENPGP signature; nullopt when the package carries none.
  std::optional<Signature> signature;
  // Every signature, in the order of readSignatures; nullopt when the signature section has
  // no tag 278, so that a package without one is described as before rpm 6.
  std::optional<std::vector<Signature>> signatures;
};

// The header digest: absent without tags 273, 279 and 269; ok when each of 273 and 279 that
// is present (or, with neither, 269) matches; mismatch when one does not: when the digest's
// entry is not a string or its first string is not the computed digest in hexadecimal
// (either case).
HeaderDigest checkHeaderDigest(const rpm::Package& package);

// The signature of tag 268, or else of tag 267, or else the first of tag 278.
std::optional<Signature> readSignature(const rpm::Package& package);

// Every signature: tag 268, tag 267, then each string of tag 278 in order (one signature that
// cannot be parsed for a tag 278 entry that is not of a string type or has more than
// kMostOpenPgpSignatures strings); nullopt without tag 278.
std::optional<std::vector<Signature>> readSignatures(const rpm::Package& package);

PackageCheck checkPackage(const rpm::Package& package);

}  // namespace pkgpeek::check
