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

}  // namespace
