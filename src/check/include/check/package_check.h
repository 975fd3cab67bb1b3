// The integrity facts of an opened package: whether its header section matches the digest
// that its signature section keeps of it, and what its OpenPGP header signature claims.
//
// The header digest is the signature section's SHA-256 of the header (tag 273) or, when that
// is absent, its SHA-1 (tag 269), compared with the digest computed over the header section as
// read: its 16-byte header record, its index and its store (not the padding after it). These
// are the bytes rpm covers: rpm refuses any header record other than the usual one, and a
// byte changed in the index or the store changes both digests.
//
// The signature is the OpenPGP packet of tag 268 (RSA, and EdDSA from some signers) or else
// of tag 267 (DSA, EdDSA from rpm 4.18), parsed, not verified (check/signature_packet.h).
// A header blob of an installed-package database (a Package with no header record) has no
// signature section: rpm keeps these four tags as entries of the header itself, and there the
// digest covers the immutable region only, the header as the package file held it before rpm
// added its install-time entries. The region is the one whose entry (tag 63) is the header's
// first; its trailer gives the region's entry count (the first entries of the index) and data
// length (the start of the store), and the digest is computed over the usual header record
// with these two numbers, then those index records and those store bytes. A digest with no
// such region to cover, or a trailer that points outside the index, is a mismatch.
#pragma once

#include <optional>
#include <string_view>

#include "check/signature_packet.h"
#include "pkgpeek/rpm/package.h"

namespace pkgpeek::check {

enum class HeaderDigest { kOk, kMismatch, kAbsent };

// "ok", "mismatch" or "absent".
std::string_view headerDigestText(HeaderDigest digest);

// What a signature entry holds: nothing, or a packet whose facts were or could not be read.
struct Signature {
  // The facts, or nullopt when the packet (or an entry that is not BIN) cannot be parsed.
  std::optional<SignatureFacts> facts;
};

struct PackageCheck {
  HeaderDigest headerDigest = HeaderDigest::kAbsent;
  // nullopt when the signature section holds neither tag 268 nor tag 267.
  std::optional<Signature> signature;
};

// The header digest: absent without tags 273 and 269; mismatch when the digest's entry is not
// a string or its first string is not the computed digest in hexadecimal (either case).
HeaderDigest checkHeaderDigest(const rpm::Package& package);

// The signature of tag 268, or else of tag 267.
std::optional<Signature> readSignature(const rpm::Package& package);

PackageCheck checkPackage(const rpm::Package& package);

}  // namespace pkgpeek::check
