// OpenPGP signatures as rpm 6 keeps them, for tests and fuzzers: signature packets made up
// byte by byte (never verified by the reader, so no key is needed), their base64 text, and a
// package file whose signature section is rebuilt with other entries, as a signer rewrites it.
//
//   const testkit::Bytes packet = testkit::signaturePacket(
//       {.version = 6, .publicKey = 27, .hash = 10, .created = 1700000000, .fingerprint = ...});
//   signature.addStrings(SignatureTag{278}, DataType::kStringArray,  // OPENPGP
//                        {testkit::base64Text(packet)});
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "kit/rpm_image_builder.h"

namespace testkit {

struct SignaturePacketFields {
  std::uint8_t version = 6;    // 4 or 6
  std::uint8_t publicKey = 1;  // RFC 9580's numbers: 1 RSA, 22 EdDSA, 27 Ed25519...
  std::uint8_t hash = 8;       // 8 SHA256, 10 SHA512...
  std::uint32_t created = 0;
  // The issuer's: 20 bytes for a v4 key, 32 for a v6 one. A v4 packet also names the key
  // ID (the fingerprint's last 8 bytes) in an unhashed issuer subpacket.
  Bytes fingerprint;
};

// A new-format signature packet (tag 2): a binary-document signature with a hashed creation
// time and issuer fingerprint, for v6 a salt of fixed bytes as long as the hash asks, and
// a short made-up signature value.
Bytes signaturePacket(const SignaturePacketFields& fields);

// The bytes in base64 with '=' padding and no line breaks, as rpm writes OPENPGP entries.
std::string base64Text(const Bytes& bytes);

// The package file's header section: its header record, index and store, the bytes that the
// header digests cover. Empty when the file ends first.
Bytes headerSectionOf(const Bytes& package);

// The package file with its signature section rebuilt: its store kept as it is, its entries
// but the region entry (tag 62) and those of the dropped tags, then whatever add puts in;
// the lead and everything after the signature section unchanged. Empty when the file ends
// inside its signature section.
Bytes withSignatureSection(const Bytes& package, std::initializer_list<SignatureTag> dropped,
                           const std::function<void(HeaderBuilder&)>& add);

}  // namespace testkit
