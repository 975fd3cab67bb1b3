// Writes seed inputs for the package_reader, run, check and repository_index fuzzers.
//
//   fuzz_seeds <output directory> <zone file> [package files...]
//
// Packages made by the image builder (every data type, both versions, a few faults), and the
// given real packages (run.sh gives those of tests/data/packages) cut after their header
// section (the reader reads no further), each small enough for a quick campaign. Seeds go to
// <output>/package_reader/ with an empty read script in front, and to <output>/run/ with TZ
// pointing to the zone file's bytes. Seeds for the integrity checks go to <output>/check/: built
// packages with rpm 6's signature entries (OPENPGP strings of v4 and v6 packets, one beside a
// legacy packet, one that is not base64, a SHA3-256 digest) and the bare v4 and v6 packets.
// <output>/repository_index/ gets a repomd.xml and a primary file of the shapes createrepo_c
// writes, and the same nested deeper than the index's limit, closed and not, at the top,
// inside a package and inside its format.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kit/openpgp_signatures.h"
#include "kit/rpm_image_builder.h"

namespace {

using testkit::Bytes;
using testkit::DataType;
using testkit::PackageBuilder;
using testkit::SignatureTag;
using testkit::Tag;

constexpr std::size_t kMaxSeed = 16384;

bool readFile(const char* path, Bytes& out) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  std::uint8_t buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    out.insert(out.end(), buffer, buffer + got);
  }
  std::fclose(file);
  return true;
}

std::uint32_t bigEndian32(const Bytes& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

// The length of the lead and both header structures with their padding, or 0 when the file
// ends first.
std::size_t headersEnd(const Bytes& bytes) {
  std::size_t at = 96;
  for (int section = 0; section < 2; ++section) {
    if (at + 16 > bytes.size()) return 0;
    const std::uint64_t length = bigEndian32(bytes, at + 12);
    at += 16 + std::uint64_t{bigEndian32(bytes, at + 8)} * 16 + length + (8 - length % 8) % 8;
  }
  return at <= bytes.size() ? at : 0;
}

std::vector<Bytes> builtPackages() {
  std::vector<Bytes> packages;
  {
    PackageBuilder p;
    p.version(4, 0);
    p.signature()
        .addBytes(SignatureTag::kHeaderSignatures, DataType::kBin, Bytes(16, 0xAB))
        .addIntegers(SignatureTag::kSize, DataType::kInt32, {1234});
    p.header()
        .addString(Tag::kName, "name")
        .addString(Tag::kVersion, "1.0")
        .addString(Tag::kRelease, "1.el9")
        .addString(Tag::kArch, "x86_64")
        .addStrings(Tag::kGroup, DataType::kI18nString, {"System/Tools", "Outils"})
        .addIntegers(Tag::kSize, DataType::kInt32, {4096})
        .addString(Tag::kLicense, "MIT")
        .addString(Tag::kSourceRpm, "name-1.0-1.src.rpm")
        .addIntegers(Tag::kBuildTime, DataType::kInt32, {1700000000})
        .addString(Tag::kBuildHost, "build.example.org")
        .addString(Tag::kPackager, "Packager <p@example.org>")
        .addString(Tag::kVendor, "Vendor")
        .addString(Tag::kUrl, "https://example.org/")
        .addStrings(Tag::kSummary, DataType::kI18nString, {"summary", "r\xC3\xA9sum\xC3\xA9"})
        .addStrings(Tag::kDescription, DataType::kI18nString,
                    {"line one\nline two <&>", "\xFF\xE2\x80\xA8"});
    packages.push_back(p.build());
  }
  {
    PackageBuilder p;
    p.version(3, 0);
    p.header()
        .addNull(Tag::kName)
        .addIntegers(Tag::kVersion, DataType::kChar, {1, 2, 3})
        .addIntegers(Tag::kRelease, DataType::kInt8, {-1})
        .addIntegers(Tag::kEpoch, DataType::kInt16, {-32768, 7})
        .addIntegers(Tag::kSize, DataType::kInt64, {-5})
        .addStrings(Tag::kGroup, DataType::kStringArray, {})
        .addStrings(Tag{1018}, DataType::kStringArray, {"a", "", "b"})
        .addIntegers(Tag::kBuildTime, DataType::kInt32, {-2147483648LL});
    packages.push_back(p.build());
  }
  for (const DataType type : {DataType::kChar, DataType::kInt8, DataType::kInt16}) {
    PackageBuilder p;  // narrow integer sizes, read sign-extended
    p.header().addString(Tag::kName, "n").addIntegers(Tag::kSize, type, {-16});
    packages.push_back(p.build());
  }
  {
    PackageBuilder p;  // empty sections
    packages.push_back(p.build());
  }
  {
    PackageBuilder p;  // a value past the store
    p.header().addIntegers(Tag::kBuildTime, DataType::kInt32, {1}).record(0).count = 2;
    packages.push_back(p.build());
  }
  {
    PackageBuilder p;  // padding cut short
    p.header().addString(Tag::kName, "abcd");
    p.headerPadding(1);
    packages.push_back(p.build());
  }
  return packages;
}

// The packets and packages that rpm 6 signs, for the check fuzzer.
std::vector<Bytes> checkSeeds() {
  const Bytes v4 = testkit::signaturePacket({.version = 4,
                                             .publicKey = 1,
                                             .hash = 8,
                                             .created = 1700000000,
                                             .fingerprint = Bytes(20, 4)});
  const Bytes v6 = testkit::signaturePacket({.version = 6,
                                             .publicKey = 27,
                                             .hash = 10,
                                             .created = 1700000000,
                                             .fingerprint = Bytes(32, 6)});
  constexpr auto kOpenPgp = static_cast<SignatureTag>(278);
  constexpr auto kSha3Header = static_cast<SignatureTag>(279);
  std::vector<Bytes> seeds = {v4, v6};
  const auto signedPackage = [&seeds](const std::function<void(testkit::HeaderBuilder&)>& sign) {
    PackageBuilder p;
    p.header().addString(Tag::kName, "signed").addIntegers(Tag::kBuildTime, DataType::kInt32, {1});
    sign(p.signature());
    seeds.push_back(p.build());
  };
  signedPackage([&](testkit::HeaderBuilder& s) {
    s.addStrings(kOpenPgp, DataType::kStringArray,
                 {testkit::base64Text(v4), testkit::base64Text(v6)});
  });
  signedPackage([&](testkit::HeaderBuilder& s) {
    s.addBytes(SignatureTag::kRsaHeader, DataType::kBin, v4)
        .addStrings(kOpenPgp, DataType::kStringArray, {testkit::base64Text(v6)})
        .addString(kSha3Header, std::string(64, '0'));
  });
  signedPackage([&](testkit::HeaderBuilder& s) {
    s.addStrings(kOpenPgp, DataType::kStringArray, {"not base64", testkit::base64Text(v6) + "\n"});
  });
  return seeds;
}

bool writeSeed(const std::string& path, const Bytes& bytes) {
  return testkit::writeFile(path, bytes);
}

std::string nested(int depth, bool closed) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  for (int i = 0; closed && i < depth; ++i) text += "</a>";
  return text;
}

// The index's seeds by name: each shape as createrepo_c writes it, then nested deeper than
// the reader takes (256) at the places that a parse treats apart.
std::vector<std::pair<std::string, std::string>> indexSeeds() {
  const std::string repomd =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<repomd "
      "xmlns=\"http://linux.duke.edu/metadata/repo\"><data type=\"primary\">"
      "<checksum type=\"sha256\">163ac93e</checksum><open-size>900</open-size>"
      "<location xml:base=\"http://m.example/\" href=\"repodata/p.xml.zst\"/>";
  const std::string package =
      "<package type=\"rpm\"><name>a</name><arch>src</arch><version epoch=\"0\" ver=\"1\" "
      "rel=\"1\"/><time file=\"1\" build=\"2\"/><size package=\"3\"/><location "
      "href=\"P/a b%41#.rpm\"/><format><rpm:header-range start=\"4504\" "
      "end=\"6025\"/>";
  const std::string primary =
      "<?xml version=\"1.0\"?>\n<metadata xmlns=\"http://linux.duke.edu/metadata/common\" "
      "xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\">";
  std::vector<std::pair<std::string, std::string>> seeds = {
      {"repomd", repomd + "</data></repomd>"},
      {"primary", primary + package + "</format></package></metadata>"},
  };
  for (const bool closed : {true, false}) {
    const std::string deep = nested(300, closed);
    const std::string suffix = closed ? "-closed" : "-open";
    seeds.emplace_back("repomd-deep" + suffix, repomd + deep + "</data></repomd>");
    seeds.emplace_back("primary-deep" + suffix, primary + deep + "</metadata>");
    seeds.emplace_back("package-deep" + suffix, primary + package.substr(0, 40) + deep);
    seeds.emplace_back("format-deep" + suffix, primary + package + deep);
  }
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <output directory> <zone file> [package files...]\n", argv[0]);
    return 2;
  }
  const std::string output = argv[1];
  Bytes zone;
  if (!readFile(argv[2], zone) || zone.size() > 65535) zone.clear();

  std::vector<Bytes> packages = builtPackages();
  for (int i = 3; i < argc; ++i) {
    Bytes file;
    if (!readFile(argv[i], file)) continue;
    const std::size_t end = headersEnd(file);
    if (end == 0 || end > kMaxSeed) continue;
    file.resize(end);
    packages.push_back(std::move(file));
  }

  int written = 0;
  for (std::size_t i = 0; i < packages.size(); ++i) {
    Bytes reader = {0};
    reader.insert(reader.end(), packages[i].begin(), packages[i].end());
    // run: TZ names the zone file; arguments: just the package.
    Bytes run = {2, 0, static_cast<std::uint8_t>(zone.size() >> 8),
                 static_cast<std::uint8_t>(zone.size() & 0xFF)};
    run.insert(run.end(), zone.begin(), zone.end());
    run.insert(run.end(), packages[i].begin(), packages[i].end());
    const std::string name = "seed-" + std::to_string(i);
    if (!writeSeed(output + "/package_reader/" + name, reader) ||
        !writeSeed(output + "/run/" + name, run)) {
      std::fprintf(stderr, "cannot write seeds under %s\n", output.c_str());
      return 1;
    }
    ++written;
  }
  const std::vector<Bytes> checks = checkSeeds();
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (!writeSeed(output + "/check/rpm6-" + std::to_string(i), checks[i])) {
      std::fprintf(stderr, "cannot write seeds under %s\n", output.c_str());
      return 1;
    }
  }
  for (const auto& [name, text] : indexSeeds()) {
    if (!writeSeed(output + "/repository_index/" + name, Bytes(text.begin(), text.end()))) {
      std::fprintf(stderr, "cannot write seeds under %s\n", output.c_str());
      return 1;
    }
  }
  std::printf("%d package seeds\n", written);
  return 0;
}
