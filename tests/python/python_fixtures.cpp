// Writes the packages and the zone file that the Python tests read:
//
//   python_fixtures DIR
//
// Each package's file name says what it holds or how it is broken; the tests compare the
// module's answer for every one of them with pkgpeek's line. DIR/far-ahead.tzif is a zone
// 25 hours east of UTC, in which the tool cannot write a build date.
// DIR/late-far-ahead.tzif is UTC until 1650000000 and that zone from then on.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "kit/files.h"
#include "kit/openpgp_signatures.h"
#include "kit/rpm_image_builder.h"
#include "kit/tzif_writer.h"

namespace {

using testkit::DataType;
using testkit::PackageBuilder;
using testkit::SignatureTag;
using testkit::Tag;

// The usual fields, all of them well-formed.
PackageBuilder ordinary() {
  PackageBuilder builder;
  builder.signature().addIntegers(SignatureTag::kSize, DataType::kInt32, {4096});
  builder.header()
      .addString(Tag::kName, "fixture")
      .addString(Tag::kVersion, "1.0")
      .addString(Tag::kRelease, "1")
      .addStrings(Tag::kSummary, DataType::kI18nString, {"A fixture"})
      .addStrings(Tag::kDescription, DataType::kI18nString, {"Made by python_fixtures."})
      .addIntegers(Tag::kBuildTime, DataType::kInt32, {1700000000})
      .addIntegers(Tag::kSize, DataType::kInt32, {1234})
      .addString(Tag::kArch, "noarch");
  return builder;
}

struct Fixture {
  const char* name;
  PackageBuilder builder;
  std::size_t keepBytes = 0;  // cut the image to this many bytes when not 0
};

std::vector<Fixture> fixtures() {
  std::vector<Fixture> made;

  // Texts that are not UTF-8, in every kind of field and in the entries' values; the tool
  // writes U+FFFD for each byte that begins no well-formed sequence.
  PackageBuilder notUtf8;
  notUtf8.header()
      .addString(Tag::kName, "caf\xe9")
      .addString(Tag::kVersion, "1\xe0\x80")     // a sequence cut short
      .addString(Tag::kRelease, "\xed\xa0\x80")  // an encoded surrogate
      .addStrings(Tag::kSummary, DataType::kI18nString, {"en \xff", "de \xf0\x9f\x98"})
      .addStrings(Tag::kGroup, DataType::kI18nString, {"A\xc3", "\xc3\xa9"})
      .addString(Tag::kLicense, "ok \xe2\x80\xa8 line separator, <&> and \"quotes\"\t")
      .addStrings(Tag::kBaseNames, DataType::kStringArray, {"a\x80", "b"});
  made.push_back({"not-utf8.rpm", notUtf8});

  // Nothing the tool prints: empty texts, size 0, the zero build date, group null.
  PackageBuilder bare;
  bare.header().addIntegers(Tag::kFileSizes, DataType::kInt32, {1, 2, 3});
  made.push_back({"bare.rpm", bare});

  // A NULL URL hides a later one; an empty group list is not null; the epoch; the 64-bit
  // size alone; a BIN entry; integer entries of every width.
  PackageBuilder oddEntries = ordinary();
  oddEntries.header()
      .addNull(Tag::kUrl)
      .addString(Tag::kUrl, "hidden")
      .addStrings(Tag::kGroup, DataType::kI18nString, {})
      .addIntegers(Tag::kEpoch, DataType::kInt32, {7})
      .addIntegers(Tag::kLongSize, DataType::kInt64, {5000000000})
      .addBytes(Tag::kFileDigests, DataType::kBin, std::vector<std::uint8_t>{0, 1, 255})
      .addIntegers(Tag::kFileModes, DataType::kInt16, {-1, 0755})
      .addIntegers(Tag::kFileFlags, DataType::kChar, {255})
      .addIntegers(Tag::kArchiveSize, DataType::kInt64, {-2});
  made.push_back({"odd-entries.rpm", oddEntries});

  PackageBuilder longSizeOnly;
  longSizeOnly.header()
      .addString(Tag::kName, "big")
      .addIntegers(Tag::kLongSize, DataType::kInt64, {5000000000});
  made.push_back({"long-size-only.rpm", longSizeOnly});

  // SIZE -1 is 18446744073709551615; the build time's extremes.
  PackageBuilder extremes;
  extremes.header()
      .addIntegers(Tag::kSize, DataType::kInt32, {-1})
      .addIntegers(Tag::kBuildTime, DataType::kInt32, {-2147483648LL});
  made.push_back({"extremes.rpm", extremes});

  // Failures of each kind.
  made.push_back({"truncated.rpm", ordinary(), 96 + 16 + 8});
  PackageBuilder badMagic = ordinary();
  badMagic.header().headerRecordByte(0, 0);
  made.push_back({"malformed.rpm", badMagic});
  PackageBuilder overLimit = ordinary();
  overLimit.header().storeLength(std::uint32_t{40} << 20);
  made.push_back({"limit-exceeded.rpm", overLimit});
  PackageBuilder pastStore = ordinary();
  pastStore.header().record(0).count = 1000;
  made.push_back({"values-past-store.rpm", pastStore});
  // An index that claims a million entries and holds one: read no further than the file.
  PackageBuilder claimsMany = ordinary();
  claimsMany.header().indexCount(1000000);
  made.push_back({"claims-many-entries.rpm", claimsMany});
  // A header section of 12 MiB, past the first read and more than a tight memory limit holds.
  PackageBuilder large = ordinary();
  large.header().addStrings(Tag::kChangelogText, DataType::kStringArray,
                            {std::string(std::size_t{12} << 20, 'x')});
  made.push_back({"large-header.rpm", large});

  // rpm 6's signature entries: OPENPGP signatures (a v4 and a v6 packet, made up), one that is
  // not base64, one beside a legacy RSA packet, and SHA3-256 header digests.
  const auto packet = [](std::uint8_t version, std::uint32_t created) {
    return testkit::signaturePacket(
        {.version = version,
         .publicKey = static_cast<std::uint8_t>(version == 6 ? 27 : 1),
         .hash = 10,
         .created = created,
         .fingerprint = testkit::Bytes(version == 6 ? 32 : 20, version)});
  };
  const auto openPgp = [](std::vector<testkit::Bytes> packets) {
    std::vector<std::string> texts;
    for (const testkit::Bytes& bytes : packets) texts.push_back(testkit::base64Text(bytes));
    return texts;
  };
  constexpr auto kOpenPgp = static_cast<SignatureTag>(278);
  constexpr auto kSha3Header = static_cast<SignatureTag>(279);
  PackageBuilder openPgpOnly = ordinary();
  openPgpOnly.signature().addStrings(kOpenPgp, DataType::kStringArray,
                                     openPgp({packet(4, 1700000100), packet(6, 1700000200)}));
  made.push_back({"openpgp-only.rpm", openPgpOnly});
  PackageBuilder openPgpBroken = ordinary();
  std::vector<std::string> broken = openPgp({packet(6, 1700000200)});
  broken.insert(broken.begin(), "not base64");
  openPgpBroken.signature().addStrings(kOpenPgp, DataType::kStringArray, broken);
  made.push_back({"openpgp-not-base64.rpm", openPgpBroken});
  // No build time: in late-far-ahead.tzif only the OPENPGP signature's time cannot be written.
  PackageBuilder legacyAndOpenPgp;
  legacyAndOpenPgp.header().addString(Tag::kName, "both");
  legacyAndOpenPgp.signature()
      .addBytes(SignatureTag::kRsaHeader, DataType::kBin, packet(4, 1600000000))
      .addStrings(kOpenPgp, DataType::kStringArray, openPgp({packet(6, 1700000200)}));
  made.push_back({"legacy-and-openpgp.rpm", legacyAndOpenPgp});
  for (const bool matching : {true, false}) {
    PackageBuilder digested = ordinary();
    const std::string sha3 = pkgpeek::digest::hexDigest(pkgpeek::digest::Algorithm::kSha3x256,
                                                        digested.header().bytes());
    digested.signature().addString(kSha3Header, matching ? sha3 : std::string(64, '0'));
    made.push_back({matching ? "sha3-digest.rpm" : "sha3-digest-mismatch.rpm", digested});
  }
  return made;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: python_fixtures DIR\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  for (const Fixture& fixture : fixtures()) {
    testkit::Bytes image = fixture.builder.build();
    if (fixture.keepBytes != 0) image.resize(fixture.keepBytes);
    if (!testkit::writeFile(dir + "/" + fixture.name, image)) {
      std::perror(fixture.name);
      return 1;
    }
  }
  testkit::TzifContent farAhead;
  farAhead.types = {testkit::TzifLocalTimeType{25 * 3600, false, "FAR"}};
  farAhead.footer = "FAR-25";
  if (!testkit::writeFile(dir + "/far-ahead.tzif", testkit::tzifBytes(farAhead))) {
    std::perror("far-ahead.tzif");
    return 1;
  }
  testkit::TzifContent lateFarAhead;
  lateFarAhead.types = {testkit::TzifLocalTimeType{0, false, "UTC"},
                        testkit::TzifLocalTimeType{25 * 3600, false, "FAR"}};
  lateFarAhead.transitions = {testkit::TzifTransition{1650000000, 1}};
  lateFarAhead.footer = "FAR-25";
  if (!testkit::writeFile(dir + "/late-far-ahead.tzif", testkit::tzifBytes(lateFarAhead))) {
    std::perror("late-far-ahead.tzif");
    return 1;
  }
  return 0;
}
