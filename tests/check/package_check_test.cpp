// The header digest and the choice of signature entry: real packages against the digests
// their makers stored, built packages for each way the entries can be, and single bytes
// changed in a real package's header section.
#include "check/package_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "kit/openpgp_signatures.h"
#include "kit/rpm_image_builder.h"
#include "pkgpeek/rpm/package.h"

namespace {

namespace fs = std::filesystem;
using pkgpeek::check::checkHeaderDigest;
using pkgpeek::check::HeaderDigest;
using pkgpeek::check::readSignature;
using pkgpeek::digest::Algorithm;
using pkgpeek::digest::hexDigest;
using pkgpeek::rpm::DataType;
using pkgpeek::rpm::SignatureTag;
using pkgpeek::rpm::Tag;
using testkit::Bytes;
using testkit::HeaderBuilder;
using testkit::PackageBuilder;

const fs::path kCorpus = PKGPEEK_SOURCE_DIR "/tests/data/packages";

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every real package whose signature section keeps a header digest matches it, but for the
// two that their project broke on purpose.
TEST(HeaderDigest, RealPackagesMatchTheirStoredDigests) {
  std::size_t checked = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kCorpus)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".rpm") continue;
    auto package = pkgpeek::rpm::openPackage(entry.path().string());
    if (!package) continue;
    const HeaderDigest digest = checkHeaderDigest(*package);
    if (digest == HeaderDigest::kAbsent) continue;
    ++checked;
    const bool broken = entry.path().filename().string().ends_with("_broken_header.rpm");
    EXPECT_EQ(digest, broken ? HeaderDigest::kMismatch : HeaderDigest::kOk) << entry.path();
  }
  EXPECT_GT(checked, 0u);
}

// A package holding one signed header of a real project, a byte of its header section
// changed at a time: in the header record, in the index, in the store.
TEST(HeaderDigest, OneChangedByteOfTheHeaderSectionIsAMismatch) {
  const fs::path path = kCorpus / "libzypp/zypp/tests/zypp/data/RpmPkgSigCheck/unsigned.rpm";
  const Bytes original = readFile(path);
  auto package = pkgpeek::rpm::openPackage(original);
  ASSERT_TRUE(package) << path;
  ASSERT_EQ(checkHeaderDigest(*package), HeaderDigest::kOk);
  const std::size_t headerStart = original.size() - package->header().storeLength() -
                                  package->header().indexBytes().size() - 16;
  const std::size_t positions[] = {
      headerStart + 5,                                        // a reserved byte
      headerStart + 16 + 3,                                   // the first tag
      original.size() - package->header().storeLength() / 2,  // inside the store
      original.size() - 1,                                    // the store's last byte
  };
  for (std::size_t position : positions) {
    SCOPED_TRACE(position);
    Bytes changed = original;
    changed[position] ^= 0x20;
    auto reopened = pkgpeek::rpm::openPackage(changed);
    if (!reopened) continue;  // a change the open itself refuses
    EXPECT_EQ(checkHeaderDigest(*reopened), HeaderDigest::kMismatch);
  }
}

// The header section that the built packages share, and its digests.
HeaderBuilder sampleHeader() {
  HeaderBuilder header;
  header.addString(Tag::kName, "sample")
      .addString(Tag::kVersion, "1")
      .addIntegers(Tag::kBuildTime, DataType::kInt32, {1700000000});
  return header;
}

// The sample package with the signature entries that sign adds.
pkgpeek::Result<pkgpeek::rpm::Package, pkgpeek::rpm::Error> signedSample(
    const std::function<void(HeaderBuilder&)>& sign) {
  PackageBuilder builder;
  builder.header() = sampleHeader();
  sign(builder.signature());
  return testkit::readImage(builder.build());
}

TEST(HeaderDigest, TakesSha256ThenSha1AndComparesItsText) {
  const Bytes header = sampleHeader().bytes();
  const std::string sha256 = hexDigest(Algorithm::kSha256, header);
  const std::string sha1 = hexDigest(Algorithm::kSha1, header);
  std::string upper = sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string wrong(64, '0');
  struct Case {
    const char* name;
    std::function<void(HeaderBuilder&)> sign;
    HeaderDigest expected;
  };
  const Case cases[] = {
      {"neither digest", [](HeaderBuilder&) {}, HeaderDigest::kAbsent},
      {"SHA-256", [&](HeaderBuilder& s) { s.addString(SignatureTag::kSha256Header, sha256); },
       HeaderDigest::kOk},
      {"SHA-256 in capitals",
       [&](HeaderBuilder& s) { s.addString(SignatureTag::kSha256Header, upper); },
       HeaderDigest::kOk},
      {"SHA-1 alone", [&](HeaderBuilder& s) { s.addString(SignatureTag::kSha1Header, sha1); },
       HeaderDigest::kOk},
      {"SHA-256 wrong, SHA-1 right",
       [&](HeaderBuilder& s) {
         s.addString(SignatureTag::kSha1Header, sha1).addString(SignatureTag::kSha256Header, wrong);
       },
       HeaderDigest::kMismatch},
      {"SHA-256 cut short",
       [&](HeaderBuilder& s) { s.addString(SignatureTag::kSha256Header, sha256.substr(0, 63)); },
       HeaderDigest::kMismatch},
      {"SHA-256 as bytes",
       [&](HeaderBuilder& s) {
         s.addBytes(SignatureTag::kSha256Header, DataType::kBin,
                    std::span(reinterpret_cast<const std::uint8_t*>(sha256.data()), sha256.size()));
       },
       HeaderDigest::kMismatch},
      {"SHA-1 as a string array",
       [&](HeaderBuilder& s) {
         s.addStrings(SignatureTag::kSha1Header, DataType::kStringArray, {sha1});
       },
       HeaderDigest::kMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto package = signedSample(c.sign);
    ASSERT_TRUE(package) << package.error().text;
    EXPECT_EQ(checkHeaderDigest(*package), c.expected);
  }
}

// The record's version and reserved bytes are part of what is hashed: rpm refuses any but the
// usual ones, so a header that differs there is not the one its digest was made of.
TEST(HeaderDigest, CoversTheHeaderRecordAsRead) {
  PackageBuilder builder;
  builder.header() = sampleHeader();
  builder.signature().addString(SignatureTag::kSha256Header,
                                hexDigest(Algorithm::kSha256, sampleHeader().bytes()));
  builder.header().headerRecordByte(6, 0x01);
  auto package = testkit::readImage(builder.build());
  ASSERT_TRUE(package);
  EXPECT_EQ(checkHeaderDigest(*package), HeaderDigest::kMismatch);
}

// The sample header as an installed database keeps it: an immutable region (its entry first,
// the trailer, whose offset is given, after the region's values), then `outside` adds the
// entries rpm adds at install time.
Bytes sampleBlob(std::uint32_t trailerOffset, const std::function<void(HeaderBuilder&)>& outside) {
  HeaderBuilder header;
  header.addRecord(Tag::kHeaderImmutable, 7, 0, 16);
  header.addString(Tag::kName, "sample")
      .addString(Tag::kVersion, "1")
      .addIntegers(Tag::kBuildTime, DataType::kInt32, {1700000000});
  Bytes trailer;
  for (std::uint32_t field : {63u, 7u, trailerOffset, 16u}) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      trailer.push_back(static_cast<std::uint8_t>(field >> shift));
    }
  }
  header.record(0).offset = header.appendStore(trailer);
  outside(header);
  Bytes blob = header.bytes();
  blob.erase(blob.begin(), blob.begin() + 8);  // a blob has no magic and no reserved bytes
  return blob;
}

// The region the blob's digests cover: the region alone, as the package file held it.
constexpr std::uint32_t kRegionTrailer = static_cast<std::uint32_t>(-4 * 16);
Bytes sampleRegion() {
  Bytes region = sampleBlob(kRegionTrailer, [](HeaderBuilder&) {});
  const Bytes magic = {0x8e, 0xad, 0xe8, 0x01, 0, 0, 0, 0};
  region.insert(region.begin(), magic.begin(), magic.end());
  return region;
}

// A database record keeps its digests among its own entries, after the region, and the
// digest covers the region only; every number of the trailer is the record's.
TEST(HeaderDigest, OfARecordCoversItsImmutableRegion) {
  const std::string sha256 = hexDigest(Algorithm::kSha256, sampleRegion());
  const std::string sha1 = hexDigest(Algorithm::kSha1, sampleRegion());
  const auto installed = [&](HeaderBuilder& h) {
    h.addString(SignatureTag::kSha256Header, sha256)
        .addIntegers(static_cast<Tag>(1008), DataType::kInt32, {1750000000});  // install time
  };
  const auto flip = [](std::string_view text) {
    return [text](Bytes& blob) {
      const auto at = std::search(blob.begin(), blob.end(), text.begin(), text.end());
      ASSERT_NE(at, blob.end());
      *at ^= 0x01;
    };
  };
  struct Case {
    const char* name;
    std::uint32_t trailerOffset;
    std::function<void(HeaderBuilder&)> outside;
    std::function<void(Bytes&)> damage;
    HeaderDigest expected;
  };
  const auto keep = [](Bytes&) {};
  const Case cases[] = {
      {"SHA-256", kRegionTrailer, installed, keep, HeaderDigest::kOk},
      {"SHA-1 alone", kRegionTrailer,
       [&](HeaderBuilder& h) { h.addString(SignatureTag::kSha1Header, sha1); }, keep,
       HeaderDigest::kOk},
      {"neither digest", kRegionTrailer, [](HeaderBuilder&) {}, keep, HeaderDigest::kAbsent},
      {"a byte of the region changed", kRegionTrailer, installed, flip("sample"),
       HeaderDigest::kMismatch},
      {"the install time changed", kRegionTrailer, installed,
       [](Bytes& blob) { blob.back() ^= 0x01; }, HeaderDigest::kOk},
      {"the first entry not the region", kRegionTrailer, installed,
       [](Bytes& blob) { blob[8 + 3] = 62; }, HeaderDigest::kMismatch},
      {"trailer offset 0", 0, installed, keep, HeaderDigest::kMismatch},
      {"trailer offset positive", 64, installed, keep, HeaderDigest::kMismatch},
      {"trailer offset not whole records", kRegionTrailer + 1, installed, keep,
       HeaderDigest::kMismatch},
      {"trailer counting more entries than the index", static_cast<std::uint32_t>(-7 * 16),
       installed, keep, HeaderDigest::kMismatch},
      {"trailer offset the lowest 32-bit number", 0x80000000u, installed, keep,
       HeaderDigest::kMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes blob = sampleBlob(c.trailerOffset, c.outside);
    c.damage(blob);
    auto package = pkgpeek::rpm::openHeader(blob);
    ASSERT_TRUE(package) << package.error().text;
    EXPECT_EQ(checkHeaderDigest(*package), c.expected);
  }
}

TEST(Signature, PrefersTag268AndTellsAnEntryThatCannotBeParsed) {
  // v3 packets (old format) that differ in their key ID's last byte.
  const auto packet = [](std::uint8_t last) {
    return Bytes{0x88, 0x16, 3, 5, 0,    0x65, 0x53, 0xf1, 0x00, 1, 2, 3,
                 4,    5,    6, 7, last, 1,    8,    0,    0,    0, 1, 0x01};
  };
  struct Case {
    const char* name;
    std::function<void(HeaderBuilder&)> sign;
    bool present;
    std::string keyId;  // empty: the packet cannot be parsed
  };
  const Case cases[] = {
      {"unsigned", [](HeaderBuilder&) {}, false, ""},
      {"267 alone",
       [&](HeaderBuilder& s) {
         s.addBytes(SignatureTag::kDsaHeader, DataType::kBin, packet(0x67));
       },
       true, "0102030405060767"},
      {"268 and 267",
       [&](HeaderBuilder& s) {
         s.addBytes(SignatureTag::kDsaHeader, DataType::kBin, packet(0x67))
             .addBytes(SignatureTag::kRsaHeader, DataType::kBin, packet(0x68));
       },
       true, "0102030405060768"},
      {"268 that is not BIN, 267 that is",
       [&](HeaderBuilder& s) {
         s.addString(SignatureTag::kRsaHeader, "packet")
             .addBytes(SignatureTag::kDsaHeader, DataType::kBin, packet(0x67));
       },
       true, ""},
      {"268 cut",
       [&](HeaderBuilder& s) {
         Bytes cut = packet(0x68);
         cut.resize(10);
         s.addBytes(SignatureTag::kRsaHeader, DataType::kBin, cut);
       },
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto package = signedSample(c.sign);
    ASSERT_TRUE(package) << package.error().text;
    const auto signature = readSignature(*package);
    ASSERT_EQ(signature.has_value(), c.present);
    if (!signature) continue;
    ASSERT_EQ(signature->facts.has_value(), !c.keyId.empty());
    if (!signature->facts) continue;
    EXPECT_EQ(std::string(signature->facts->keyId->data(), 16), c.keyId);
    EXPECT_EQ(signature->facts->algorithm, "RSA/SHA256");
    EXPECT_EQ(signature->facts->created, 0x6553f100u);
  }
}

// A database record keeps its signature among its own entries; a package file's is in its
// signature section alone.
TEST(Signature, OfARecordIsInItsHeader) {
  const Bytes packet = {0x88, 0x16, 3, 5, 0, 0x65, 0x53, 0xf1, 0x00, 1, 2, 3,
                        4,    5,    6, 7, 8, 1,    8,    0,    0,    0, 1, 0x01};
  const auto signs = [&](HeaderBuilder& h) {
    h.addBytes(SignatureTag::kRsaHeader, DataType::kBin, packet);
  };
  auto record = pkgpeek::rpm::openHeader(sampleBlob(kRegionTrailer, signs));
  ASSERT_TRUE(record) << record.error().text;
  const auto signature = readSignature(*record);
  ASSERT_TRUE(signature && signature->facts);
  EXPECT_EQ(std::string(signature->facts->keyId->data(), 16), "0102030405060708");

  PackageBuilder file;
  file.header() = sampleHeader();
  signs(file.header());
  auto package = testkit::readImage(file.build());
  ASSERT_TRUE(package) << package.error().text;
  EXPECT_FALSE(readSignature(*package));
}

// rpm 6's SHA3-256 digest stands beside the SHA-256 one: each present must match, and SHA-1
// counts only when neither is there.
TEST(HeaderDigest, TakesSha3AndSha256TogetherThenSha1) {
  const Bytes header = sampleHeader().bytes();
  const std::string sha256 = hexDigest(Algorithm::kSha256, header);
  const std::string sha3 = hexDigest(Algorithm::kSha3x256, header);
  const std::string sha1 = hexDigest(Algorithm::kSha1, header);
  const std::string wrong(64, 'f');
  using pkgpeek::check::kSha3HeaderTag;
  // Each digest's stored text; none stored where empty.
  struct Case {
    const char* name;
    std::string sha256;
    std::string sha3;
    std::string sha1;
    HeaderDigest expected;
    DataType sha3Type = DataType::kString;
  };
  const Case cases[] = {
      {"SHA3-256 alone", "", sha3, "", HeaderDigest::kOk},
      {"SHA3-256 alone, wrong", "", wrong, "", HeaderDigest::kMismatch},
      {"both right", sha256, sha3, "", HeaderDigest::kOk},
      {"SHA-256 right, SHA3-256 wrong", sha256, wrong, "", HeaderDigest::kMismatch},
      {"SHA3-256 right, SHA-256 wrong", wrong, sha3, "", HeaderDigest::kMismatch},
      {"SHA3-256 the SHA-256 digest", "", sha256, "", HeaderDigest::kMismatch},
      {"SHA3-256 right, SHA-1 wrong", "", sha3, wrong.substr(0, 40), HeaderDigest::kOk},
      {"SHA3-256 wrong, SHA-1 right", "", wrong, sha1, HeaderDigest::kMismatch},
      {"SHA3-256 as a string array", "", sha3, "", HeaderDigest::kMismatch, DataType::kStringArray},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto package = signedSample([&c](HeaderBuilder& s) {
      if (!c.sha1.empty()) s.addString(SignatureTag::kSha1Header, c.sha1);
      if (!c.sha256.empty()) s.addString(SignatureTag::kSha256Header, c.sha256);
      if (!c.sha3.empty()) s.addStrings(kSha3HeaderTag, c.sha3Type, {c.sha3});
    });
    ASSERT_TRUE(package) << package.error().text;
    EXPECT_EQ(checkHeaderDigest(*package), c.expected);
  }
  // A database record's SHA3-256 covers its immutable region, as its SHA-256 does.
  const std::string regionSha3 = hexDigest(Algorithm::kSha3x256, sampleRegion());
  for (const std::string& stored : {regionSha3, sha3}) {
    auto record = pkgpeek::rpm::openHeader(
        sampleBlob(kRegionTrailer, [&](HeaderBuilder& h) { h.addString(kSha3HeaderTag, stored); }));
    ASSERT_TRUE(record) << record.error().text;
    EXPECT_EQ(checkHeaderDigest(*record),
              stored == regionSha3 ? HeaderDigest::kOk : HeaderDigest::kMismatch);
  }
}

// The key IDs of the signatures, in order, "-" for one that cannot be parsed; "none" for no
// list at all.
std::string keyIdsOf(const std::optional<std::vector<pkgpeek::check::Signature>>& signatures) {
  if (!signatures) return "none";
  std::string ids;
  for (const pkgpeek::check::Signature& signature : *signatures) {
    if (!ids.empty()) ids += ",";
    ids += signature.facts ? std::string(signature.facts->keyId->data(), 16) : "-";
  }
  return ids;
}

// rpm 6's OPENPGP entries: every signature is listed, legacy tags first, and the first is the
// one older readers see; an entry that cannot be decoded or parsed is a signature all the same.
TEST(Signature, ListsEveryOpenPgpSignatureAfterTheLegacyOnes) {
  using pkgpeek::check::kMostOpenPgpSignatures;
  using pkgpeek::check::kOpenPgpTag;
  using testkit::base64Text;
  using testkit::signaturePacket;
  const Bytes v4Fingerprint = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
                               0xaa, 0xaa, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x04};
  Bytes v6Fingerprint(32, 0xbb);
  std::fill_n(v6Fingerprint.begin(), 8, 0x66);
  const std::string v4 = base64Text(signaturePacket({.version = 4,
                                                     .publicKey = 1,
                                                     .hash = 8,
                                                     .created = 1700000000,
                                                     .fingerprint = v4Fingerprint}));
  const std::string v6 = base64Text(signaturePacket({.version = 6,
                                                     .publicKey = 27,
                                                     .hash = 10,
                                                     .created = 1700000001,
                                                     .fingerprint = v6Fingerprint}));
  // v3 packets of the legacy tags, their key IDs ending in the tag's last digits.
  const auto legacy = [](std::uint8_t last) {
    return Bytes{0x88, 0x16, 3, 5, 0,    0x65, 0x53, 0xf1, 0x00, 1, 2, 3,
                 4,    5,    6, 7, last, 1,    8,    0,    0,    0, 1, 0x01};
  };
  const auto openPgp = [](std::vector<std::string> texts) {
    return [texts](HeaderBuilder& s) { s.addStrings(kOpenPgpTag, DataType::kStringArray, texts); };
  };
  struct Case {
    const char* name;
    std::function<void(HeaderBuilder&)> sign;
    std::string signature;   // as keyIdsOf writes it; "" for none
    std::string signatures;  // as keyIdsOf writes it
  };
  const std::string v4Id = "4040404040404004";
  const std::string v6Id = "6666666666666666";
  const Case cases[] = {
      {"one v6 entry", openPgp({v6}), v6Id, v6Id},
      {"a v4 entry and a v6 one", openPgp({v4, v6}), v4Id, v4Id + "," + v6Id},
      {"268, 267 and an entry",
       [&](HeaderBuilder& s) {
         s.addBytes(SignatureTag::kDsaHeader, DataType::kBin, legacy(0x67));
         openPgp({v6})(s);
         s.addBytes(SignatureTag::kRsaHeader, DataType::kBin, legacy(0x68));
       },
       "0102030405060768", "0102030405060768,0102030405060767," + v6Id},
      {"267 that cannot be parsed and an entry",
       [&](HeaderBuilder& s) {
         s.addString(SignatureTag::kDsaHeader, "packet");
         openPgp({v6})(s);
       },
       "-", "-," + v6Id},
      {"an entry that is not base64, then one that is", openPgp({"not base64!", v4}), "-",
       "-," + v4Id},
      {"an entry that decodes to no packet", openPgp({base64Text({1, 2, 3}), v6}), "-",
       "-," + v6Id},
      {"an entry with a short line", openPgp({v4.substr(0, 8) + "\n" + v4.substr(8)}), "-", "-"},
      {"an entry in lines of 64", openPgp({v4.substr(0, 64) + "\n" + v4.substr(64) + "\n"}), v4Id,
       v4Id},
      {"one string, not an array", [&](HeaderBuilder& s) { s.addString(kOpenPgpTag, v6); }, v6Id,
       v6Id},
      {"not of a string type",
       [&](HeaderBuilder& s) { s.addBytes(kOpenPgpTag, DataType::kBin, legacy(0x78)); }, "-", "-"},
      {"268 and no tag 278",
       [&](HeaderBuilder& s) {
         s.addBytes(SignatureTag::kRsaHeader, DataType::kBin, legacy(0x68));
       },
       "0102030405060768", "none"},
      {"more strings than are read", openPgp(std::vector(kMostOpenPgpSignatures + 1, v6)), "-",
       "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto package = signedSample(c.sign);
    ASSERT_TRUE(package) << package.error().text;
    const pkgpeek::check::PackageCheck check = pkgpeek::check::checkPackage(*package);
    const auto signature = readSignature(*package);
    EXPECT_EQ(signature.has_value(), check.signature.has_value());
    EXPECT_EQ(signature ? keyIdsOf(std::vector{*signature}) : "", c.signature);
    EXPECT_EQ(check.signature ? keyIdsOf(std::vector{*check.signature}) : "", c.signature);
    EXPECT_EQ(keyIdsOf(check.signatures), c.signatures);
    EXPECT_EQ(keyIdsOf(pkgpeek::check::readSignatures(*package)), c.signatures);
  }
  // As many strings as are read: each is a signature.
  auto most = signedSample(openPgp(std::vector(kMostOpenPgpSignatures, v4)));
  ASSERT_TRUE(most);
  const auto all = pkgpeek::check::readSignatures(*most);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), kMostOpenPgpSignatures);
  EXPECT_TRUE(
      std::all_of(all->begin(), all->end(), [](const auto& s) { return s.facts.has_value(); }));

  // The claims of a v6 entry, whole.
  auto v6Only = signedSample(openPgp({v6}));
  ASSERT_TRUE(v6Only);
  const auto facts = readSignature(*v6Only)->facts;
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->algorithm, "Ed25519/SHA512");
  EXPECT_EQ(facts->created, 1700000001u);

  // A database record keeps its OPENPGP entry among its own entries.
  auto record = pkgpeek::rpm::openHeader(sampleBlob(kRegionTrailer, openPgp({v4, v6})));
  ASSERT_TRUE(record) << record.error().text;
  EXPECT_EQ(keyIdsOf(pkgpeek::check::readSignatures(*record)), v4Id + "," + v6Id);
}

}  // namespace
