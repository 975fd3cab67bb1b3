/*
 * Two kinds of work share the byte helpers here: composing a signature packet from its fields, and
 * cutting up an existing package file. The package functions first find where the signature
 * section ends, by reading the counts in its header record, and give up with an empty result if
 * the file is too short. Rebuilding then replays the old store and the kept index records into a
 * HeaderBuilder, lets the caller add entries, and joins the result to the untouched lead and
 * remainder.
 */
#include "kit/openpgp_signatures.h"

#include <algorithm>

namespace testkit {
namespace {

constexpr std::size_t kLeadBytes = 96;

void appendBigEndian(Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Does no bounds check, so callers make sure first that four bytes follow the position.
std::uint32_t bigEndian32(const Bytes& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

// A subpacket with a one-byte length.
Bytes subpacket(std::uint8_t type, const Bytes& data) {
  // Sized up front: g++ 12 at -O3 takes an insert after a two-byte list for a write past it.
  Bytes bytes(data.size() + 2);
  // The length counts the type byte as well: a 4-byte time gives length 5 and 6 bytes in all.
  bytes[0] = static_cast<std::uint8_t>(data.size() + 1);
  bytes[1] = type;
  std::copy(data.begin(), data.end(), bytes.begin() + 2);
  return bytes;
}

void append(Bytes& out, const Bytes& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The end of the header structure at `at` and its padding; 0 when the file ends first.
std::size_t structureEnd(const Bytes& package, std::size_t at) {
  if (at + 16 > package.size()) return 0;
  const std::uint64_t store = bigEndian32(package, at + 12);
  // Summed in 64 bits so that huge declared counts cannot wrap round and pass the size check. With
  // 2 entries and a 13-byte store at 96, the end is 96 + 16 + 32 + 13 + 3 = 160.
  const std::uint64_t end =
      at + 16 + std::uint64_t{bigEndian32(package, at + 8)} * 16 + store + (8 - store % 8) % 8;
  return end <= package.size() ? static_cast<std::size_t>(end) : 0;
}

}  // namespace

Bytes signaturePacket(const SignaturePacketFields& fields) {
  Bytes created;
  appendBigEndian(created, fields.created, 4);
  // The fingerprint subpacket opens with the key's version byte, ahead of the fingerprint itself.
  Bytes fingerprint = {static_cast<std::uint8_t>(fields.version == 6 ? 6 : 4)};
  append(fingerprint, fields.fingerprint);
  Bytes hashed = subpacket(2, created);
  append(hashed, subpacket(33, fingerprint));
  Bytes unhashed;
  // A shorter fingerprint has no last 8 bytes to take, so the issuer subpacket is left out.
  if (fields.version != 6 && fields.fingerprint.size() >= 8) {
    unhashed = subpacket(16, Bytes(fields.fingerprint.end() - 8, fields.fingerprint.end()));
  }
  // Version 6 writes the lengths of both subpacket areas in four bytes, version 4 in two.
  const std::size_t areaWidth = fields.version == 6 ? 4 : 2;
  Bytes body = {fields.version, 0x00, fields.publicKey, fields.hash};
  appendBigEndian(body, hashed.size(), areaWidth);
  append(body, hashed);
  appendBigEndian(body, unhashed.size(), areaWidth);
  append(body, unhashed);
  append(body, {0xab, 0xcd});  // the digest's first 16 bits
  if (fields.version == 6) {
    const std::size_t salt = fields.hash == 9                         ? 24
                             : fields.hash == 10 || fields.hash == 14 ? 32
                                                                      : 16;
    body.push_back(static_cast<std::uint8_t>(salt));
    // A fixed counting pattern keeps the packet reproducible: hash 10 gets the 32 bytes 0x50 to
    // 0x6f.
    for (std::size_t i = 0; i < salt; ++i) body.push_back(static_cast<std::uint8_t>(0x50 + i));
  }
  append(body, {0x00, 0x08, 0xff});  // a one-byte MPI
  Bytes packet = {0xc2};
  // One length byte is enough below 192; from there on 0xff announces a four-byte length. A v6
  // packet with a 32-byte fingerprint and hash 10 has a 91-byte body, so it takes the short form.
  if (body.size() < 192) {
    packet.push_back(static_cast<std::uint8_t>(body.size()));
  } else {
    packet.push_back(0xff);
    appendBigEndian(packet, body.size(), 4);
  }
  append(packet, body);
  return packet;
}

std::string base64Text(const Bytes& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (left > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
    if (left > 2) group |= bytes[i + 2];
    for (std::size_t c = 0; c < 4; ++c) {
      // A group of n bytes gives n + 1 letters and '=' for the rest: the single byte 0x4d becomes
      // "TQ==".
      text.push_back(c <= left ? kAlphabet[(group >> (18 - 6 * c)) & 0x3f] : '=');
    }
  }
  return text;
}

Bytes headerSectionOf(const Bytes& package) {
  // The header section starts where the signature section's padding ends. Its own end is worked
  // out without padding, which is not part of the section.
  const std::size_t start = structureEnd(package, kLeadBytes);
  if (start == 0 || start + 16 > package.size()) return {};
  const std::uint64_t end = start + 16 + std::uint64_t{bigEndian32(package, start + 8)} * 16 +
                            bigEndian32(package, start + 12);
  if (end > package.size()) return {};
  return Bytes(package.begin() + static_cast<std::ptrdiff_t>(start),
               package.begin() + static_cast<std::ptrdiff_t>(end));
}

Bytes withSignatureSection(const Bytes& package, std::initializer_list<SignatureTag> dropped,
                           const std::function<void(HeaderBuilder&)>& add) {
  // Success here also proves that the index and store read below lie inside the file.
  const std::size_t end = structureEnd(package, kLeadBytes);
  if (end == 0) return {};
  const std::size_t indexStart = kLeadBytes + 16;
  const std::size_t entries = bigEndian32(package, kLeadBytes + 8);
  const std::size_t storeStart = indexStart + entries * 16;
  HeaderBuilder signature;
  // The old store goes in first, at offset 0 of the empty builder, so the offsets in the copied
  // records stay right. Data that add appends comes after it.
  signature.appendStore(
      std::span(package).subspan(storeStart, bigEndian32(package, kLeadBytes + 12)));
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t at = indexStart + 16 * i;
    const std::uint32_t tag = bigEndian32(package, at);
    const bool drop = tag == static_cast<std::uint32_t>(SignatureTag::kHeaderSignatures) ||
                      std::any_of(dropped.begin(), dropped.end(), [tag](SignatureTag d) {
                        return static_cast<std::uint32_t>(d) == tag;
                      });
    if (drop) continue;
    signature.addRecord(static_cast<SignatureTag>(tag), bigEndian32(package, at + 4),
                        bigEndian32(package, at + 8), bigEndian32(package, at + 12));
  }
  // Runs after the kept entries, so new records come last in the index. An empty std::function
  // would throw here.
  add(signature);
  Bytes rebuilt(package.begin(), package.begin() + kLeadBytes);
  signature.appendTo(rebuilt);
  // The store may have grown, so the padding is computed afresh. The old padding lies before end
  // and is not copied.
  rebuilt.resize(rebuilt.size() + (8 - signature.storeSize() % 8) % 8, 0);
  rebuilt.insert(rebuilt.end(), package.begin() + static_cast<std::ptrdiff_t>(end), package.end());
  return rebuilt;
}

}  // namespace testkit
