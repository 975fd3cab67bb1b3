// OpenPGP signature packets built byte by byte: both packet formats and every length form, v3
// and v4 bodies, where the key ID and creation time come from, and packets whose numbers
// point past their bytes.
#include "check/signature_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using pkgpeek::check::parseSignaturePacket;
using pkgpeek::check::SignatureFacts;
using Bytes = std::vector<std::uint8_t>;

// Taking the left side by value gives the function its own copy to append to, so a chain such as
// kCreationTime + kIssuer leaves the shared constants unchanged and concatenates from left to
// right.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes value big-endian: i = 0 puts the lowest byte last, so be(kCreated, 4) is 65 53 f1 00.
// Bits above the width are dropped without notice, so the caller must pick a width that holds the
// value. Width 0 gives no bytes, which oldFormat relies on.
Bytes be(std::uint64_t value, std::size_t width) {
  Bytes bytes(width);
  for (std::size_t i = 0; i < width; ++i) bytes[width - 1 - i] = (value >> (8 * i)) & 0xff;
  return bytes;
}

// The two key IDs share no byte, so a case that carries both shows which subpacket the parser took
// the ID from.
const Bytes kKeyId = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67};
const Bytes kOtherKeyId = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
constexpr std::uint32_t kCreated = 1700000000;
// An OpenPGP multiprecision integer: a two-byte count of bits, here 8, then the one byte that
// holds them.
const Bytes kSignatureMpi = {0x00, 0x08, 0xff};

// A subpacket with a one-byte length.
Bytes subpacket(std::uint8_t type, const Bytes& data) {
  // The length counts the type byte as well as the data, hence the + 1: kIssuer starts 9, 16 and
  // then has its 8 bytes. The data must stay below 191 bytes, because a first length byte of 192
  // or more begins a longer length form.
  return Bytes{static_cast<std::uint8_t>(data.size() + 1), type} + data;
}
// These constants are built at start-up in the order they are written, so kKeyId has to stay above
// kIssuer.
const Bytes kCreationTime = subpacket(2, be(kCreated, 4));
const Bytes kIssuer = subpacket(16, kKeyId);
// A version 4 fingerprint has 20 bytes and its key ID is the last 8, so 12 filler bytes come
// first. The leading 4 is the key's version.
Bytes v4Fingerprint(const Bytes& keyId) {
  return subpacket(33, Bytes{4} + Bytes(12, 0xaa) + keyId);
}

// Both area lengths are computed from the arguments, so a body made here is consistent and a test
// must damage it afterwards or pass a malformed area. With kCreationTime hashed and kIssuer
// unhashed it has 29 bytes: 4 + 2 + 6 + 2 + 10, then 2 for the digest's first bits and 3 for the
// signature value.
Bytes v4Body(std::uint8_t publicKey, std::uint8_t hash, const Bytes& hashed,
             const Bytes& unhashed) {
  return Bytes{4, 0x00, publicKey, hash} + be(hashed.size(), 2) + hashed + be(unhashed.size(), 2) +
         unhashed + Bytes{0xab, 0xcd} + kSignatureMpi;
}
// The hashed length is 5 because it covers the type byte and the four bytes of time. Only the
// number changes with the argument, not the layout, so v3Body(6) differs from a good body in that
// byte alone. Key ID and time sit at fixed places here, with no subpackets.
Bytes v3Body(std::uint8_t hashedLength = 5) {
  return Bytes{3, hashedLength, 0x00} + be(kCreated, 4) + kKeyId + Bytes{17, 2, 0xab, 0xcd} +
         kSignatureMpi;
}

// A new-format signature packet (tag 2) with the shortest length form for its body.
Bytes newFormat(const Bytes& body) {
  if (body.size() < 192) return Bytes{0xc2, static_cast<std::uint8_t>(body.size())} + body;
  const std::size_t rest = body.size() - 192;
  // The two-byte form stores the length less 192, its high part added to 192. The 233-byte body
  // made from paddedHashed leaves 41 and is written 192, 41. The limit of 8192 keeps the first
  // byte at 223 or below, since higher values introduce other length forms.
  if (rest < 8192) {
    return Bytes{0xc2, static_cast<std::uint8_t>(192 + (rest >> 8)),
                 static_cast<std::uint8_t>(rest & 0xff)} +
           body;
  }
  // A first byte of 0xff announces a plain 32-bit length. The case with the 9000-byte notation has
  // a body of 9034 bytes and gets ff 00 00 23 4a.
  return Bytes{0xc2, 0xff} + be(body.size(), 4) + body;
}
// An old-format signature packet: lengthType 0, 1 and 2 give the length in 1, 2 or 4 bytes, 3
// leaves it to the end of the bytes.
Bytes oldFormat(const Bytes& body, std::uint8_t lengthType) {
  // The shift binds tighter than the bitwise or: 0x80 marks a packet header, tag 2 sits in bits 2
  // to 5, and the length type fills the two lowest bits, which gives 0x88 to 0x8b.
  const auto first = static_cast<std::uint8_t>(0x80 | 2 << 2 | lengthType);
  static constexpr std::size_t kWidths[] = {1, 2, 4, 0};
  return Bytes{first} + be(body.size(), kWidths[lengthType]) + body;
}

// Built from pointer and size, so the text needs no terminating zero. "(none)" cannot be mistaken
// for a key ID, which is hexadecimal.
std::string keyIdOf(const SignatureFacts& facts) {
  return facts.keyId ? std::string(facts.keyId->data(), facts.keyId->size()) : "(none)";
}

TEST(SignaturePacket, ReadsWhatEachFormClaims) {
  struct Case {
    const char* name;
    Bytes packet;
    std::string algorithm;
    std::string keyId;
    std::uint32_t created;
  };
  // Two notations of 100 bytes: a body of more than 191 bytes.
  const Bytes paddedHashed =
      kCreationTime + subpacket(20, Bytes(100, 1)) + subpacket(20, Bytes(100, 2));
  // An issuer subpacket wins over a fingerprint even when it is unhashed and the fingerprint is
  // hashed. Type 0x82 is type 2 with the critical bit set and must be read as the same type. In
  // the case with a two-byte subpacket length, 192, 8 means (192 - 192) * 256 + 8 + 192 = 200: the
  // type byte and 199 of data.
  const Case cases[] = {
      {"v4, issuer unhashed", newFormat(v4Body(1, 8, kCreationTime, kIssuer)), "RSA/SHA256",
       "deadbeef01234567", kCreated},
      {"v4, issuer hashed", newFormat(v4Body(22, 10, kCreationTime + kIssuer, {})), "EdDSA/SHA512",
       "deadbeef01234567", kCreated},
      {"v4, fingerprint only", newFormat(v4Body(1, 10, kCreationTime + v4Fingerprint(kKeyId), {})),
       "RSA/SHA512", "deadbeef01234567", kCreated},
      {"v6 fingerprint: its first 8 bytes",
       newFormat(
           v4Body(27, 8, kCreationTime + subpacket(33, Bytes{6} + kKeyId + Bytes(24, 0)), {})),
       "Ed25519/SHA256", "deadbeef01234567", kCreated},
      {"v4, issuer before fingerprint",
       newFormat(v4Body(17, 2, kCreationTime + v4Fingerprint(kOtherKeyId), kIssuer)), "DSA/SHA1",
       "deadbeef01234567", kCreated},
      {"v4, critical creation time",
       newFormat(v4Body(1, 8, subpacket(0x82, be(kCreated, 4)), kIssuer)), "RSA/SHA256",
       "deadbeef01234567", kCreated},
      {"v4, no issuer", newFormat(v4Body(1, 8, kCreationTime, {})), "RSA/SHA256", "(none)",
       kCreated},
      {"v4, unnamed algorithms", newFormat(v4Body(99, 200, kCreationTime, kIssuer)), "99/200",
       "deadbeef01234567", kCreated},
      {"v4, two-byte packet length", newFormat(v4Body(1, 8, paddedHashed, kIssuer)), "RSA/SHA256",
       "deadbeef01234567", kCreated},
      {"v4, five-byte packet length",
       // A notation subpacket of 9000 bytes, its length in the five-byte form too.
       newFormat(v4Body(1, 8, kCreationTime,
                        kIssuer + Bytes{0xff} + be(9000, 4) + Bytes{20} + Bytes(8999, 0))),
       "RSA/SHA256", "deadbeef01234567", kCreated},
      {"v4, two-byte subpacket length",
       newFormat(v4Body(1, 8, kCreationTime + Bytes{192, 8, 20} + Bytes(199, 0), kIssuer)),
       "RSA/SHA256", "deadbeef01234567", kCreated},
      {"v3, old format, 1-byte length", oldFormat(v3Body(), 0), "DSA/SHA1", "deadbeef01234567",
       kCreated},
      {"v3, old format, 2-byte length", oldFormat(v3Body(), 1), "DSA/SHA1", "deadbeef01234567",
       kCreated},
      {"v3, old format, 4-byte length", oldFormat(v3Body(), 2), "DSA/SHA1", "deadbeef01234567",
       kCreated},
      {"v3, old format, to the end", oldFormat(v3Body(), 3), "DSA/SHA1", "deadbeef01234567",
       kCreated},
      {"v3, new format, bytes after the packet", newFormat(v3Body()) + Bytes{1, 2, 3}, "DSA/SHA1",
       "deadbeef01234567", kCreated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<SignatureFacts> facts = parseSignaturePacket(c.packet);
    // An assertion that ends the test, because the lines below dereference facts.
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->algorithm, c.algorithm);
    EXPECT_EQ(keyIdOf(*facts), c.keyId);
    EXPECT_EQ(facts->created, c.created);
  }
}

TEST(SignaturePacket, PacketsThatCannotBeParsedGiveNothing) {
  const Bytes v4 = v4Body(1, 8, kCreationTime, kIssuer);
  // Shortened after the header was added, so the length byte still says 29 while 28 bytes follow.
  Bytes lengthPastEnd = newFormat(v4);
  lengthPastEnd.pop_back();
  const Bytes v3 = v3Body();
  Bytes hashedPastBody = v4;
  // Byte 4 is the high half of the 16-bit length, so 00 06 becomes 40 06, or 16390. newFormat
  // wraps the body afterwards, so the packet's own length stays right and the area length is what
  // fails.
  hashedPastBody[4] = 0x40;  // the hashed area's length, far beyond the body
  struct Case {
    const char* name;
    Bytes packet;
  };
  // The cuts are placed by layout: nine bytes of the v3 body end two bytes into the key ID, and
  // dropping five from the v4 body removes the signature value and the digest's first bits. The
  // subpacket 9, 16, 1 claims nine bytes where two follow. A creation time counts only in the
  // hashed area, so moving it to the unhashed one makes the packet unreadable.
  const Case cases[] = {
      {"empty", {}},
      {"not a packet header", Bytes{0x42, 1, 4}},
      {"not a signature (tag 6)", Bytes{0xc6, static_cast<std::uint8_t>(v4.size())} + v4},
      {"partial body length", Bytes{0xe0} + v4},
      {"length past the end", lengthPastEnd},
      {"two-byte length cut", Bytes{0xc2, 0xc0}},
      {"five-byte length cut", Bytes{0xc2, 0xff, 0, 0}},
      {"old format length cut", Bytes{0x89, 0x00}},
      {"empty body", Bytes{0xc2, 0x00}},
      {"version 5", newFormat(Bytes{5} + Bytes(v4.begin() + 1, v4.end()))},
      {"v3 hashed length not 5", newFormat(v3Body(6))},
      {"v3 cut before the key ID", newFormat(Bytes(v3.begin(), v3.begin() + 9))},
      {"v4 cut in the algorithms", newFormat(Bytes{4, 0, 1})},
      {"v4 hashed area past the body", newFormat(hashedPastBody)},
      {"v4 without the digest's first bits", newFormat(Bytes(v4.begin(), v4.end() - 5))},
      {"subpacket of length 0", newFormat(v4Body(1, 8, kCreationTime + Bytes{0}, kIssuer))},
      {"subpacket past its area", newFormat(v4Body(1, 8, kCreationTime + Bytes{9, 16, 1}, {}))},
      {"subpacket length cut", newFormat(v4Body(1, 8, kCreationTime + Bytes{0xff, 0, 0}, {}))},
      {"v4 without a creation time", newFormat(v4Body(1, 8, kIssuer, {}))},
      {"v4 creation time unhashed only", newFormat(v4Body(1, 8, kIssuer, kCreationTime))},
      {"creation time of 3 bytes", newFormat(v4Body(1, 8, subpacket(2, Bytes{1, 2, 3}), {}))},
      {"issuer of 7 bytes", newFormat(v4Body(1, 8, kCreationTime, subpacket(16, Bytes(7, 1))))},
      {"v4 fingerprint of 19 bytes",
       newFormat(v4Body(1, 8, kCreationTime + subpacket(33, Bytes{4} + Bytes(19, 1)), {}))},
      {"fingerprint of key version 3",
       newFormat(v4Body(1, 8, kCreationTime + subpacket(33, Bytes{3} + Bytes(20, 1)), {}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseSignaturePacket(c.packet).has_value());
  }
}

}  // namespace

namespace {

// A v6 body: 32-bit area lengths, then the digest's first bits, the salt after its length,
// and the signature's value.
Bytes v6Body(std::uint8_t publicKey, std::uint8_t hash, const Bytes& hashed, const Bytes& unhashed,
             std::size_t salt) {
  // The salt's length is written in one byte, so salt must not exceed 255. It is a parameter of
  // its own, apart from hash, so that a case can pair a hash with a salt of the wrong size.
  return Bytes{6, 0x00, publicKey, hash} + be(hashed.size(), 4) + hashed + be(unhashed.size(), 4) +
         unhashed + Bytes{0xab, 0xcd} + Bytes{static_cast<std::uint8_t>(salt)} + Bytes(salt, 0x5a) +
         kSignatureMpi;
}
// An issuer fingerprint subpacket of a v6 key whose key ID, its first 8 bytes, is keyId.
Bytes v6Fingerprint(const Bytes& keyId) {
  // Unlike version 4, the key ID leads the fingerprint, so the filler follows it to make up 32
  // bytes.
  return subpacket(33, Bytes{6} + keyId + Bytes(24, 0xcc));
}

// Version 6 packets: where their key ID and creation time come from, with each hash
// algorithm's salt, and each way their own fields can be broken.
TEST(SignaturePacket, ReadsVersion6) {
  struct Case {
    const char* name;
    Bytes packet;
    std::string algorithm;  // empty: the packet cannot be parsed
    std::string keyId;
  };
  const Bytes fingerprint = v6Fingerprint(kKeyId);
  // Serves the case that puts version 6 on a version 4 body. Its 16-bit length 00 06 and the next
  // two bytes, 05 02, are then read as one 32-bit length, 394498, far more than the body holds.
  const Bytes v4 = v4Body(27, 8, kCreationTime, {});
  // A named hash fixes the salt's size: 16 bytes for SHA256, 24 for SHA384, 32 for SHA512 and
  // SHA3-512. So 15 with SHA256 and 33 with SHA512 are refused, while the unnamed hash 200 is
  // accepted with 3.
  const Case cases[] = {
      {"fingerprint: its first 8 bytes",
       newFormat(v6Body(27, 8, kCreationTime + fingerprint, {}, 16)), "Ed25519/SHA256",
       "deadbeef01234567"},
      {"fingerprint unhashed", newFormat(v6Body(27, 10, kCreationTime, fingerprint, 32)),
       "Ed25519/SHA512", "deadbeef01234567"},
      {"issuer subpacket before fingerprint",
       newFormat(v6Body(1, 9, kCreationTime + v6Fingerprint(kOtherKeyId), kIssuer, 24)),
       "RSA/SHA384", "deadbeef01234567"},
      {"SHA3-512, salt of 32", newFormat(v6Body(28, 14, kCreationTime + fingerprint, {}, 32)),
       "Ed448/SHA3-512", "deadbeef01234567"},
      {"no issuer", newFormat(v6Body(27, 8, kCreationTime, {}, 16)), "Ed25519/SHA256", "(none)"},
      {"unnamed hash, any salt", newFormat(v6Body(27, 200, kCreationTime, {}, 3)), "Ed25519/200",
       "(none)"},
      {"a body of more than 191 bytes",
       newFormat(v6Body(27, 8,
                        kCreationTime + fingerprint + subpacket(20, Bytes(150, 1)) +
                            subpacket(20, Bytes(150, 2)),
                        {}, 16)),
       "Ed25519/SHA256", "deadbeef01234567"},
      {"salt shorter than its hash asks", newFormat(v6Body(27, 8, kCreationTime, {}, 15)), "", ""},
      {"salt longer than its hash asks", newFormat(v6Body(27, 10, kCreationTime, {}, 33)), "", ""},
      {"salt past the body",
       newFormat(Bytes{6, 0, 27, 8} + be(kCreationTime.size(), 4) + kCreationTime + be(0, 4) +
                 Bytes{0xab, 0xcd, 16} + Bytes(15, 0)),
       "", ""},
      {"area lengths of 16 bits, as in v4", newFormat(Bytes{6} + Bytes(v4.begin() + 1, v4.end())),
       "", ""},
      {"hashed area length past the body",
       newFormat(Bytes{6, 0, 27, 8} + be(0x10000, 4) + kCreationTime), "", ""},
      {"without a creation time", newFormat(v6Body(27, 8, fingerprint, {}, 16)), "", ""},
      {"creation time unhashed only", newFormat(v6Body(27, 8, {}, kCreationTime, 16)), "", ""},
      {"fingerprint of a v6 key cut to 20 bytes",
       newFormat(v6Body(27, 8, kCreationTime + subpacket(33, Bytes{6} + Bytes(20, 1)), {}, 16)), "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<SignatureFacts> facts = parseSignaturePacket(c.packet);
    // An empty algorithm stands for a refusal, so this one check covers both kinds of case, and
    // the next line skips only the packets that were meant to be refused.
    ASSERT_EQ(facts.has_value(), !c.algorithm.empty());
    if (!facts) continue;
    EXPECT_EQ(facts->algorithm, c.algorithm);
    EXPECT_EQ(keyIdOf(*facts), c.keyId);
    EXPECT_EQ(facts->created, kCreated);
  }
}

}  // namespace
