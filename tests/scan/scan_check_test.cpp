// pkgpeek-scan --check: each line with a result gains a "check" member and is otherwise the
// line without --check, byte for byte; error lines are unchanged. Real packages: those a
// project signed and broke on purpose, and packages built and signed here with throwaway gpg
// keys (RSA and EdDSA), whose claims are compared with what rpm itself reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "kit/files.h"
#include "kit/json_parse.h"
#include "kit/openpgp_signatures.h"
#include "kit/process_runner.h"
#include "pkgpeek/rpm/package.h"
#include "scan/scan_process.h"

namespace {

namespace fs = std::filesystem;
using scantest::runScan;
using scantest::ScanCall;
using scantest::splitLines;
using testkit::parseJson;
using testkit::runProcess;

const fs::path kSigned = "tests/data/packages/libzypp/zypp/tests/zypp/data/RpmPkgSigCheck";

// The line with its "check" member taken out, and that member's text ("" without one).
std::pair<std::string, std::string> withoutCheck(const std::string& line) {
  const std::string head = "{\"check\":";
  if (!line.starts_with(head)) return {line, ""};
  // The check's texts hold no quotes of their own, so its end is the envelope's next key.
  const std::size_t end = line.find(",\"error\":");
  return {"{" + line.substr(end + 1), line.substr(head.size(), end - head.size())};
}

// Runs the scan on paths with and without --check; the check member of each path's line
// ("" for none), after comparing the rest of each line with the line without --check.
std::map<std::string, std::string> checksOf(const std::vector<std::string>& paths,
                                            const std::string& tz = "TZ=UTC") {
  std::vector<std::string> arguments = {"--no-progress"};
  arguments.insert(arguments.end(), paths.begin(), paths.end());
  ScanCall plain(arguments);
  plain.environment = {tz};
  arguments.insert(arguments.begin(), "--check");
  ScanCall checked(arguments);
  checked.environment = {tz};
  const auto plainLines = splitLines(runScan(plain).standardOutput);
  const auto checkedLines = splitLines(runScan(checked).standardOutput);
  EXPECT_EQ(plainLines.size(), checkedLines.size());
  std::map<std::string, std::string> checks;
  for (std::size_t i = 0; i < plainLines.size() && i < checkedLines.size(); ++i) {
    const auto [rest, check] = withoutCheck(checkedLines[i]);
    EXPECT_EQ(rest, plainLines[i]);
    const auto parsed = parseJson(plainLines[i]);
    if (!parsed) continue;
    checks[parsed->find("path")->text] = check;
    EXPECT_EQ(check.empty(), parsed->find("result")->kind == testkit::JsonNode::Kind::kNull)
        << checkedLines[i];
  }
  return checks;
}

TEST(ScanCheck, RealPackagesSignedUnsignedAndBroken) {
  const std::string signedClaim =
      R"("signature":{"algorithm":"RSA/SHA256","created":"2025-02-27T13:02:56Z","key_id":"e279209bbb65a216"}})";
  const std::map<std::string, std::string> expected = {
      {(kSigned / "no.rpm").string(), ""},
      {(kSigned / "signed.rpm").string(), R"({"header_digest":"ok",)" + signedClaim},
      {(kSigned / "signed_broken.rpm").string(), R"({"header_digest":"ok",)" + signedClaim},
      {(kSigned / "signed_broken_header.rpm").string(),
       R"({"header_digest":"mismatch",)" + signedClaim},
      {(kSigned / "unsigned.rpm").string(), R"({"header_digest":"ok","signature":null})"},
      {(kSigned / "unsigned_broken.rpm").string(), R"({"header_digest":"ok","signature":null})"},
      {(kSigned / "unsigned_broken_header.rpm").string(),
       R"({"header_digest":"mismatch","signature":null})"},
      {"tests/data/packages/rpmlint/test/binary/hello-2.0-1.x86_64-signed.rpm",
       R"({"header_digest":"ok","signature":{"algorithm":null,"created":null,"key_id":null}})"},
  };
  std::vector<std::string> paths = {kSigned.string()};  // a directory
  paths.push_back(std::prev(expected.end())->first);    // a file
  EXPECT_EQ(checksOf(paths), expected);
  // The creation time is in the local zone, as the build date is.
  const auto inTokyo = checksOf({(kSigned / "signed.rpm").string()}, "TZ=Asia/Tokyo");
  EXPECT_NE(inTokyo.begin()->second.find(R"("created":"2025-02-27T22:02:56+09:00")"),
            std::string::npos);
}

// Packages signed at test time: what each line claims is what rpm reports of the signature.
class ScanCheckSigned : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool :
         {"/usr/bin/rpmbuild", "/usr/bin/rpmsign", "/usr/bin/rpm", "/usr/bin/gpg"}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    char pattern[] = "/tmp/pkgpeek-scan-check-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    top_ = pattern;
    environment_ = {"PATH=/usr/bin:/bin", "HOME=" + top_.string(), "LANG=C", "TZ=UTC",
                    "GNUPGHOME=" + (top_ / "gnupg").string()};
    fs::create_directories(top_ / "gnupg");
    fs::permissions(top_ / "gnupg", fs::perms::owner_all);
    std::ofstream(top_ / "demo.rpmspec") << "Name: demo\nVersion: 1\nRelease: 1\nSummary: d\n"
                                            "License: MIT\nBuildArch: noarch\n%description\nd\n"
                                            "%files\n";
    const auto built = run("/usr/bin/rpmbuild", {"rpmbuild", "--define", "_topdir " + top_.string(),
                                                 "-bb", (top_ / "demo.rpmspec").string()});
    ASSERT_EQ(built.exitStatus, 0) << built.standardError;
    unsigned_ = (top_ / "RPMS/noarch/demo-1-1.noarch.rpm").string();
  }
  void TearDown() override {
    if (top_.empty()) return;
    // gpg leaves an agent running for its home directory.
    if (access("/usr/bin/gpgconf", X_OK) == 0)
      run("/usr/bin/gpgconf", {"gpgconf", "--kill", "all"});
    fs::remove_all(top_);
  }

  testkit::ProcessResult run(const std::string& program, const std::vector<std::string>& argv) {
    return runProcess(program, argv, environment_);
  }

  // A copy of the package signed by a new key of this gpg type; the key's ID, or "" when gpg
  // cannot make such a key.
  std::string signedCopy(const std::string& keyType, const std::string& copy) {
    const std::string user = keyType + "@example.org";
    const auto made =
        run("/usr/bin/gpg", {"gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "",
                             "--quick-gen-key", user, keyType, "sign", "never"});
    if (made.exitStatus != 0) return "";
    const auto listed = run("/usr/bin/gpg", {"gpg", "--with-colons", "--list-keys", user});
    // "pub:<validity>:<bits>:<algorithm>:<key ID>:..."
    std::string line = listed.standardOutput.substr(listed.standardOutput.find("pub:"));
    for (int field = 0; field < 4; ++field) line = line.substr(line.find(':') + 1);
    std::string keyId = line.substr(0, line.find(':'));
    fs::copy_file(unsigned_, copy);
    const auto signedRun =
        run("/usr/bin/rpmsign", {"rpmsign", "--define", "__gpg /usr/bin/gpg", "--define",
                                 "_gpg_name " + keyId, "--addsign", copy});
    EXPECT_EQ(signedRun.exitStatus, 0) << signedRun.standardError;
    for (char& c : keyId) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return keyId;
  }

  // rpm's own account of the signature: "RSA/SHA512, <date>, Key ID <id>".
  std::string rpmSays(const std::string& package) {
    return run("/usr/bin/rpm",
               {"rpm", "-qp", "--nosignature", "--nodigest", "--qf",
                "%|RSAHEADER?{%{RSAHEADER:pgpsig}}:{%{DSAHEADER:pgpsig}}|", package})
        .standardOutput;
  }

  fs::path top_;
  std::vector<std::string> environment_;
  std::string unsigned_;
};

TEST_F(ScanCheckSigned, ClaimsAreWhatRpmReports) {
  for (const char* keyType : {"rsa2048", "ed25519"}) {
    SCOPED_TRACE(keyType);
    const std::string copy = (top_ / (std::string(keyType) + ".rpm")).string();
    const std::string keyId = signedCopy(keyType, copy);
    if (keyId.empty()) {
      std::printf("gpg cannot make a %s key here; left out\n", keyType);
      continue;
    }
    const auto checks = checksOf({copy});
    const auto check = parseJson(checks.at(copy));
    ASSERT_TRUE(check) << checks.at(copy);
    EXPECT_EQ(check->find("header_digest")->text, "ok");
    const testkit::JsonNode* signature = check->find("signature");
    ASSERT_EQ(signature->kind, testkit::JsonNode::Kind::kObject);
    EXPECT_EQ(signature->find("key_id")->text, keyId);
    // rpm: "<algorithm>, <asctime of the creation in the local zone>, Key ID <id>".
    std::tm created{};
    ASSERT_NE(strptime(signature->find("created")->text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &created),
              nullptr);
    char when[64];
    std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &created);
    EXPECT_EQ(rpmSays(copy),
              signature->find("algorithm")->text + ", " + when + ", Key ID " + keyId);
  }
  EXPECT_EQ(checksOf({unsigned_}).at(unsigned_), R"({"header_digest":"ok","signature":null})");
}

// Installed at test time into a sqlite database by rpm, and copied into a Berkeley DB hash
// file: a record keeps its package's digests and signature among its own entries, and its
// check is its file's. A byte changed inside its immutable region is a mismatch.
TEST_F(ScanCheckSigned, RecordsAreCheckedAsTheirPackageFiles) {
  std::vector<std::string> packages = {unsigned_};
  for (const char* keyType : {"rsa2048", "ed25519"}) {
    const std::string copy = (top_ / (std::string(keyType) + ".rpm")).string();
    if (!signedCopy(keyType, copy).empty()) packages.push_back(copy);
  }
  for (const std::string& package : packages) {
    SCOPED_TRACE(package);
    const std::string sqlite = package + ".db";
    run("/usr/bin/rpm", {"rpm", "--dbpath", sqlite, "--initdb"});
    const auto installed =
        run("/usr/bin/rpm", {"rpm", "--dbpath", sqlite, "-i", "--justdb", "--nodeps", "--noscripts",
                             "--nosignature", "--nodigest", "--ignorearch", "--ignoreos", package});
    ASSERT_EQ(installed.exitStatus, 0) << installed.standardError;
    const std::string berkeleyDb = package + ".bdb";
    fs::create_directories(berkeleyDb);
    const bool berkeleyDbMade =
        run("/usr/bin/python3", {"python3", PKGPEEK_SOURCE_DIR "/tests/rpmdb/make_berkeley_db.py",
                                 sqlite + "/rpmdb.sqlite", berkeleyDb + "/Packages", "big", "1024"})
            .exitStatus == 0;
    if (!berkeleyDbMade) std::printf("python3-bsddb3 is missing: Berkeley DB left out\n");

    const std::string expected = checksOf({package}).at(package);
    ASSERT_NE(expected.find(R"("header_digest":"ok")"), std::string::npos) << expected;
    for (const std::string& database : {sqlite, berkeleyDb}) {
      if (database == berkeleyDb && !berkeleyDbMade) continue;
      const auto checks = checksOf({"--installed=" + database});
      ASSERT_EQ(checks.size(), 1u) << database;
      EXPECT_EQ(checks.begin()->second, expected) << checks.begin()->first;
    }

    // The source package's name is a value inside the region.
    const auto changed = run("/usr/bin/python3",
                             {"python3", "-c",
                              "import sqlite3, sys\n"
                              "c = sqlite3.connect(sys.argv[1])\n"
                              "n, b = c.execute('SELECT hnum, blob FROM Packages').fetchone()\n"
                              "b = b.replace(b'demo-1-1.src.rpm', b'demo-1-1.src.rpn', 1)\n"
                              "c.execute('UPDATE Packages SET blob = ? WHERE hnum = ?', (b, n))\n"
                              "c.commit()\n",
                              sqlite + "/rpmdb.sqlite"});
    ASSERT_EQ(changed.exitStatus, 0) << changed.standardError;
    const auto mismatched = checksOf({"--installed=" + sqlite});
    ASSERT_EQ(mismatched.size(), 1u);
    std::string expectedMismatch = expected;
    expectedMismatch.replace(expected.find(R"("ok")"), 4, R"("mismatch")");
    EXPECT_EQ(mismatched.begin()->second, expectedMismatch);
  }
}

// rpm 6's signature section, which Debian's rpm cannot write, written here over a package
// that gpg signed: its RSA packet moved into OPENPGP (tag 278) entries, beside a v6 packet
// made up with a fixed salt and fingerprint, a broken entry, and the SHA3-256 digest (tag 279).
// The claims of the gpg packet in an OPENPGP entry are those of the legacy tag, which the test
// above compares with rpm's.
TEST_F(ScanCheckSigned, Rpm6SignatureSections) {
  using pkgpeek::rpm::SignatureTag;
  using testkit::Bytes;
  using testkit::HeaderBuilder;
  const std::string signedPath = (top_ / "rsa2048.rpm").string();
  if (signedCopy("rsa2048", signedPath).empty()) GTEST_SKIP() << "gpg cannot make an RSA key";
  std::ifstream in(signedPath, std::ios::binary);
  const Bytes original{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto opened = pkgpeek::rpm::openPackage(original);
  ASSERT_TRUE(opened) << opened.error().text;
  const auto rsa = opened->signature().findFirst(SignatureTag::kRsaHeader);
  ASSERT_TRUE(rsa);
  const std::string gpg = testkit::base64Text(Bytes(rsa->bytes().begin(), rsa->bytes().end()));
  // The check of the gpg-signed package: {"header_digest":"ok","signature":<claim>}.
  const std::string plainCheck = checksOf({signedPath}).at(signedPath);
  const std::string prefix = R"({"header_digest":"ok","signature":)";
  ASSERT_TRUE(plainCheck.starts_with(prefix)) << plainCheck;
  const std::string claim = plainCheck.substr(prefix.size(), plainCheck.size() - prefix.size() - 1);
  ASSERT_NE(claim, "null");

  Bytes fingerprint(32, 0xbb);
  std::fill_n(fingerprint.begin(), 8, 0x66);
  const std::string v6 =
      testkit::base64Text(testkit::signaturePacket({.version = 6,
                                                    .publicKey = 27,
                                                    .hash = 10,
                                                    .created = 1700000001,
                                                    .fingerprint = fingerprint}));
  const std::string v6Claim =
      R"({"algorithm":"Ed25519/SHA512","created":"2023-11-14T22:13:21Z","key_id":"6666666666666666"})";
  const std::string nullClaim = R"({"algorithm":null,"created":null,"key_id":null})";
  const Bytes header = testkit::headerSectionOf(original);
  ASSERT_FALSE(header.empty());
  const std::string sha3 =
      pkgpeek::digest::hexDigest(pkgpeek::digest::Algorithm::kSha3x256, header);
  const auto openPgp = [](std::vector<std::string> texts) {
    return [texts](HeaderBuilder& s) {
      s.addStrings(static_cast<SignatureTag>(278), testkit::DataType::kStringArray, texts);
    };
  };
  const auto sha3Digest = [](std::string text) {
    return [text](HeaderBuilder& s) { s.addString(static_cast<SignatureTag>(279), text); };
  };
  const std::initializer_list<SignatureTag> legacy = {SignatureTag::kRsaHeader,
                                                      SignatureTag::kDsaHeader};
  struct Case {
    const char* name;
    std::initializer_list<SignatureTag> dropped;
    std::function<void(HeaderBuilder&)> add;
    std::string check;
  };
  const Case cases[] = {
      {"openpgp-only-one", legacy, openPgp({gpg}),
       R"({"header_digest":"ok","signature":)" + claim + R"(,"signatures":[)" + claim + "]}"},
      {"openpgp-only-two", legacy, openPgp({gpg, v6}),
       R"({"header_digest":"ok","signature":)" + claim + R"(,"signatures":[)" + claim + "," +
           v6Claim + "]}"},
      {"openpgp-v6-first", legacy, openPgp({v6, gpg}),
       R"({"header_digest":"ok","signature":)" + v6Claim + R"(,"signatures":[)" + v6Claim + "," +
           claim + "]}"},
      {"legacy-and-openpgp",
       {},
       openPgp({v6}),
       R"({"header_digest":"ok","signature":)" + claim + R"(,"signatures":[)" + claim + "," +
           v6Claim + "]}"},
      {"bad-base64", legacy, openPgp({gpg + "=", gpg}),
       R"({"header_digest":"ok","signature":)" + nullClaim + R"(,"signatures":[)" + nullClaim +
           "," + claim + "]}"},
      {"sha3-matching", {}, sha3Digest(sha3), plainCheck},
      {"sha3-mismatching",
       {},
       sha3Digest(std::string(64, '0')),
       R"({"header_digest":"mismatch","signature":)" + claim + "}"},
  };
  std::vector<std::string> paths;
  std::map<std::string, std::string> expected;
  for (const Case& c : cases) {
    const std::string path = (top_ / (std::string(c.name) + ".rpm")).string();
    ASSERT_TRUE(
        testkit::writeFile(path, testkit::withSignatureSection(original, c.dropped, c.add)));
    paths.push_back(path);
    expected[path] = c.check;
  }
  EXPECT_EQ(checksOf(paths), expected);
}

}  // namespace
