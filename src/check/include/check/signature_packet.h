// What an OpenPGP signature packet says about itself: its algorithms, its issuer's key ID and
// its creation time. The packet is parsed, never verified: nothing here tells whether the
// signature is genuine, only what it claims.
//
// Both packet formats (old and new headers) and signature versions 3, 4 and 6 are read, as
// RFC 4880 and RFC 9580 lay them out (v6: subpacket areas with 32-bit lengths, and a salt
// before the signature's values). Every length in a packet is the file's number: each is
// checked against the bytes that remain before anything is read, so any input is safe.
//
// A packet that cannot be parsed in full (a length past its end, a packet that is not a
// signature, a version other than 3, 4 or 6, a partial body length, a subpacket of the wrong
// size, a v4 or v6 packet without a creation time in its hashed area, a v6 salt whose length
// is not the one its hash algorithm defines) gives nullopt: its fields are then all unknown,
// never guessed from a part of it. The signature's own values (its MPIs) are not looked at.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pkgpeek::check {

struct SignatureFacts {
  // The public-key and hash algorithms as "RSA/SHA256": each named as RFC 9580 names it
  // (RSA, Elgamal, DSA, ECDH, ECDSA, EdDSA, X25519, X448, Ed25519, Ed448; MD5, SHA1,
  // RIPEMD160, SHA256, SHA384, SHA512, SHA224, SHA3-256, SHA3-512), a number it does not name
  // in decimal ("RSA/99").
  std::string algorithm;
  // The issuer's key ID in 16 lower-case hexadecimal digits: a v3 packet's field, or a v4 or
  // v6 packet's issuer subpacket, or else the key ID of its issuer fingerprint subpacket (the
  // last 8 bytes of a v4 key's fingerprint, the first 8 of a v5 or v6 key's). None when the
  // packet names no issuer.
  std::optional<std::array<char, 16>> keyId;
  // Seconds since 1970 (UTC): a v3 packet's field, or a v4 or v6 packet's hashed creation
  // time subpacket, which such a packet must have.
  std::uint32_t created = 0;
};

// The facts of the signature packet in `packet` (bytes after the packet are ignored), or
// nullopt when it cannot be parsed.
std::optional<SignatureFacts> parseSignaturePacket(std::span<const std::uint8_t> packet);

// The name of an algorithm number, or nullopt for a number RFC 9580 does not name.
std::optional<std::string_view> publicKeyAlgorithmName(std::uint8_t number);
std::optional<std::string_view> hashAlgorithmName(std::uint8_t number);

}  // namespace pkgpeek::check
