#include "check/signature_packet.h"

#include <cstddef>

#include "base/byte_cursor.h"
#include "base/hex_text.h"

namespace pkgpeek::check {
namespace {

constexpr std::uint8_t kSignaturePacketTag = 2;
constexpr std::uint8_t kCreationTimeSubpacket = 2;
constexpr std::uint8_t kIssuerSubpacket = 16;
constexpr std::uint8_t kIssuerFingerprintSubpacket = 33;
constexpr std::size_t kKeyIdBytes = 8;

std::array<char, 16> keyIdText(std::span<const std::uint8_t> id) {
  std::array<char, 16> text{};
  writeLowerHex(id.first(kKeyIdBytes), text.data());
  return text;
}

std::string algorithmText(std::uint8_t publicKey, std::uint8_t hash) {
  std::string text;
  const auto append = [&text](std::optional<std::string_view> name, std::uint8_t number) {
    if (name) {
      text.append(*name);
    } else {
      text.append(std::to_string(number));
    }
  };
  append(publicKeyAlgorithmName(publicKey), publicKey);
  text.push_back('/');
  append(hashAlgorithmName(hash), hash);
  return text;
}

// The body of the one packet at the start of `bytes`, which must be a signature packet with a
// definite length inside `bytes`.
std::optional<std::span<const std::uint8_t>> signaturePacketBody(
    std::span<const std::uint8_t> bytes) {
  ByteCursor reader(bytes);
  const std::uint8_t first = reader.readU8();
  if (!reader.ok() || (first & 0x80) == 0) return std::nullopt;
  std::uint8_t tag = 0;
  std::size_t length = 0;
  if ((first & 0x40) != 0) {
    // New format: the length's first byte tells its form; partial lengths (224 to 254) are
    // not allowed for a signature.
    tag = first & 0x3f;
    const std::uint32_t lengthByte = reader.readU8();
    if (lengthByte < 192) {
      length = lengthByte;
    } else if (lengthByte < 224) {
      length = ((lengthByte - 192) << 8) + reader.readU8() + 192;
    } else if (lengthByte == 255) {
      length = reader.readU32();
    } else {
      return std::nullopt;
    }
  } else {
    // Old format: the low two bits give the length's width; 3 is "up to the end".
    tag = (first >> 2) & 0x0f;
    switch (first & 0x03) {
      case 0:
        length = reader.readU8();
        break;
      case 1:
        length = reader.readU16();
        break;
      case 2:
        length = reader.readU32();
        break;
      default:
        length = reader.remaining();
        break;
    }
  }
  if (!reader.ok() || tag != kSignaturePacketTag) return std::nullopt;
  std::span<const std::uint8_t> body = reader.take(length);
  if (!reader.ok()) return std::nullopt;
  return body;
}

// v3: version, the length of the hashed part (always 5), signature type, creation time, key
// ID, public-key and hash algorithms, then the digest's first 16 bits and the signature.
std::optional<SignatureFacts> parseVersion3(ByteCursor& body) {
  const std::uint32_t hashedLength = body.readU8();
  body.take(1);  // signature type
  const std::uint32_t created = body.readU32();
  const std::span<const std::uint8_t> keyId = body.take(kKeyIdBytes);
  const auto publicKey = body.readU8();
  const auto hash = body.readU8();
  body.take(2);
  if (!body.ok() || hashedLength != 5) return std::nullopt;
  return SignatureFacts{algorithmText(publicKey, hash), keyIdText(keyId), created};
}

// The issuer and creation time found so far in a v4 or v6 packet's subpackets.
struct Subpackets {
  std::optional<std::array<char, 16>> issuer;
  std::optional<std::array<char, 16>> fromFingerprint;
  std::optional<std::uint32_t> created;
};

// A subpacket's length, from its first one, two or five bytes.
std::size_t subpacketLength(ByteCursor& reader) {
  const std::uint32_t lengthByte = reader.readU8();
  if (lengthByte < 192) return lengthByte;
  if (lengthByte < 255) return ((lengthByte - 192) << 8) + reader.readU8() + 192;
  return reader.readU32();
}

// Takes what one subpacket (its type, dataLength bytes of data in subpacket) tells; the
// creation time counts only in the hashed area. False when it is malformed.
bool readSubpacket(std::uint8_t type, std::size_t dataLength, ByteCursor& subpacket, bool hashed,
                   Subpackets& found) {
  if (type == kCreationTimeSubpacket && hashed) {
    if (dataLength != 4) return false;
    if (!found.created) found.created = subpacket.readU32();
  } else if (type == kIssuerSubpacket) {
    if (dataLength != kKeyIdBytes) return false;
    const std::span<const std::uint8_t> id = subpacket.take(kKeyIdBytes);
    if (!found.issuer) found.issuer = keyIdText(id);
  } else if (type == kIssuerFingerprintSubpacket) {
    // The key's version, then its fingerprint: 20 bytes for v4, the key ID its last 8; 32
    // bytes for v5 and v6, the key ID its first 8.
    const std::uint32_t keyVersion = subpacket.readU8();
    const std::size_t fingerprintLength = keyVersion == 4 ? 20 : 32;
    if ((keyVersion < 4 || keyVersion > 6) || dataLength != 1 + fingerprintLength) return false;
    const std::span<const std::uint8_t> fingerprint = subpacket.take(fingerprintLength);
    if (!found.fromFingerprint) {
      found.fromFingerprint = keyIdText(keyVersion == 4 ? fingerprint.last(kKeyIdBytes)
                                                        : fingerprint.first(kKeyIdBytes));
    }
  }
  return true;
}

// Reads one area of subpackets. False when the area is malformed.
bool readSubpackets(std::span<const std::uint8_t> area, bool hashed, Subpackets& found) {
  ByteCursor reader(area);
  while (reader.remaining() > 0) {
    const std::size_t length = subpacketLength(reader);
    // The length counts the type byte (whose high bit marks a critical subpacket).
    if (!reader.ok() || length == 0) return false;
    ByteCursor subpacket(reader.take(length));
    if (!reader.ok()) return false;
    const std::uint8_t type = subpacket.readU8() & 0x7f;
    if (!readSubpacket(type, length - 1, subpacket, hashed, found)) return false;
  }
  return true;
}

// The salt a v6 signature made with this hash algorithm carries, in bytes (RFC 9580, 9.5);
// nullopt for an algorithm that defines none.
std::optional<std::size_t> saltLength(std::uint8_t hash) {
  switch (hash) {
    case 8:   // SHA256
    case 11:  // SHA224
    case 12:  // SHA3-256
      return 16;
    case 9:  // SHA384
      return 24;
    case 10:  // SHA512
    case 14:  // SHA3-512
      return 32;
    default:
      return std::nullopt;
  }
}

// v4 and v6: version, signature type, public-key and hash algorithms, the hashed subpackets
// and the unhashed ones (each area after its length: 16 bits in v4, 32 in v6), the digest's
// first 16 bits, in v6 the salt after its one-byte length (as long as the hash algorithm
// asks, where it defines one), then the signature, whose values are not read.
std::optional<SignatureFacts> parseVersion4Or6(std::uint32_t version, ByteCursor& body) {
  body.take(1);  // signature type
  const auto publicKey = body.readU8();
  const auto hash = body.readU8();
  const auto areaLength = [&body, version]() -> std::uint64_t {
    return version == 6 ? body.readU32() : body.readU16();
  };
  const std::span<const std::uint8_t> hashed = body.take(areaLength());
  const std::span<const std::uint8_t> unhashed = body.take(areaLength());
  body.take(2);
  if (version == 6) {
    const std::size_t salt = body.readU8();
    const std::optional<std::size_t> expected = saltLength(hash);
    if (expected && salt != *expected) return std::nullopt;
    body.take(salt);
  }
  if (!body.ok()) return std::nullopt;
  Subpackets found;
  if (!readSubpackets(hashed, true, found) || !readSubpackets(unhashed, false, found)) {
    return std::nullopt;
  }
  // A v4 or v6 signature must hold its creation time in the hashed area.
  if (!found.created) return std::nullopt;
  return SignatureFacts{algorithmText(publicKey, hash),
                        found.issuer ? found.issuer : found.fromFingerprint, *found.created};
}

}  // namespace

std::optional<std::string_view> publicKeyAlgorithmName(std::uint8_t number) {
  switch (number) {
    case 1:  // RSA, encrypt or sign
    case 2:  // RSA, encrypt only
    case 3:  // RSA, sign only
      return "RSA";
    case 16:
      return "Elgamal";
    case 17:
      return "DSA";
    case 18:
      return "ECDH";
    case 19:
      return "ECDSA";
    case 22:
      return "EdDSA";
    case 25:
      return "X25519";
    case 26:
      return "X448";
    case 27:
      return "Ed25519";
    case 28:
      return "Ed448";
    default:
      return std::nullopt;
  }
}

std::optional<std::string_view> hashAlgorithmName(std::uint8_t number) {
  switch (number) {
    case 1:
      return "MD5";
    case 2:
      return "SHA1";
    case 3:
      return "RIPEMD160";
    case 8:
      return "SHA256";
    case 9:
      return "SHA384";
    case 10:
      return "SHA512";
    case 11:
      return "SHA224";
    case 12:
      return "SHA3-256";
    case 14:
      return "SHA3-512";
    default:
      return std::nullopt;
  }
}

std::optional<SignatureFacts> parseSignaturePacket(std::span<const std::uint8_t> packet) {
  const std::optional<std::span<const std::uint8_t>> body = signaturePacketBody(packet);
  if (!body) return std::nullopt;
  ByteCursor reader(*body);
  const std::uint32_t version = reader.readU8();
  if (!reader.ok()) return std::nullopt;
  // Version 2 is laid out as version 3.
  if (version == 2 || version == 3) return parseVersion3(reader);
  if (version == 4 || version == 6) return parseVersion4Or6(version, reader);
  return std::nullopt;
}

}  // namespace pkgpeek::check
