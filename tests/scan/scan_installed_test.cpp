// pkgpeek-scan --installed over databases that the distribution's rpm makes at test time (and
// a Berkeley DB hash file of the same headers, made with python3-bsddb3): each record's line
// is pkgpeek's line for the package file its header came from, with the path
// "<database file>#<number>"; a damaged record gets its error line among the others; the
// databases keep their places among the other inputs. Then --epoch on every kind of input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/process_runner.h"
#include "scan_process.h"

namespace {

namespace fs = std::filesystem;
using scantest::runScan;
using scantest::ScanCall;
using scantest::ScanResult;
using scantest::splitLines;
using scantest::takePathOut;

const std::string kCorpus = PKGPEEK_SOURCE_DIR "/tests/data/packages/";
const std::vector<std::string> kEnvironment = {"PATH=/usr/bin:/bin", "LANG=C", "HOME=/tmp",
                                               "TZ=UTC"};
const std::string kPython = "/usr/bin/python3";

// Installed one at a time, so that the record numbers follow this order; distinct names, two
// with an epoch (Archer 2, rpm-basic 1).
const std::vector<std::string> kInstalled = {
    kCorpus + "rpm/tests/data/RPMS/foo-1.0-1.noarch.rpm",
    kCorpus + "createrepo_c/tests/testdata/packages/Archer-3.4.5-6.x86_64.rpm",
    kCorpus + "rpm/tests/data/RPMS/capstest-1.0-1.noarch.rpm",
    kCorpus + "rpm-rs/tests/assets/RPMS/v4/rpm-basic-2.3.4-5.el9.noarch.rpm",
    kCorpus + "rpm/tests/data/RPMS/hello-2.0-1.x86_64.rpm",
};

testkit::ProcessResult run(const std::vector<std::string>& argv) {
  return testkit::runProcess(argv[0], argv, kEnvironment);
}

ScanResult scan(std::vector<std::string> arguments) {
  return runScan(ScanCall(std::move(arguments)));
}

// pkgpeek's line for the file, without its line feed.
std::string pkgpeekLine(const std::string& path) {
  std::string line = scantest::pkgpeekLine(path, {"TZ=UTC"});
  if (!line.empty()) line.pop_back();
  return line;
}

// The line with "epoch" in its result, where the writer puts it: after "description".
std::string withEpoch(const std::string& line, const std::string& epoch) {
  std::string expected = line;
  const std::size_t group = expected.find(R"(,"group":)");
  if (group != std::string::npos) expected.insert(group, R"(,"epoch":)" + epoch);
  return expected;
}

class InstalledScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access("/usr/bin/rpm", X_OK) != 0) {
      skipReason_ = "rpm is not installed (Debian package rpm)";
      return;
    }
    char pattern[] = "/tmp/pkgpeek-installed-XXXXXX";
    directory_ = mkdtemp(pattern);
    const std::string dbpath = directory_ + "/sqlite";
    run({"/usr/bin/rpm", "--dbpath", dbpath, "--initdb"});
    for (const std::string& package : kInstalled) {
      const testkit::ProcessResult installed =
          run({"/usr/bin/rpm", "--dbpath", dbpath, "-i", "--justdb", "--nodeps", "--noscripts",
               "--nosignature", "--nodigest", "--ignorearch", "--ignoreos", "--replacepkgs",
               "--force", package});
      if (installed.exitStatus != 0) {
        skipReason_ = "rpm could not install " + package + ": " + installed.standardError;
        return;
      }
    }
    fs::create_directories(directory_ + "/bdb");
    const testkit::ProcessResult made =
        run({kPython, PKGPEEK_SOURCE_DIR "/tests/rpmdb/make_berkeley_db.py",
             dbpath + "/rpmdb.sqlite", directory_ + "/bdb/Packages", "little", "4096"});
    berkeleyDbMade_ = made.exitStatus == 0;
  }

  static void TearDownTestSuite() {
    std::error_code ignored;
    if (!directory_.empty()) fs::remove_all(directory_, ignored);
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
  }

  static inline std::string directory_;
  static inline std::string skipReason_;
  static inline bool berkeleyDbMade_ = false;
};

// Each line is pkgpeek's line for the package of its record, the records in ascending number
// with the path "<file>#<number>".
void expectRecordLines(const std::vector<std::string>& lines, const std::string& file) {
  ASSERT_EQ(lines.size(), kInstalled.size());
  unsigned long last = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const scantest::SplitLine split = takePathOut(lines[i]);
    EXPECT_EQ(split.withoutPath, pkgpeekLine(kInstalled[i])) << kInstalled[i];
    ASSERT_TRUE(split.path.starts_with(file + "#")) << split.path;
    const std::string number = split.path.substr(file.size() + 1);
    ASSERT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << split.path;
    EXPECT_GT(std::stoul(number), last) << split.path;
    last = std::stoul(number);
  }
}

TEST_F(InstalledScan, RecordsOfSqliteAndBerkeleyDbAreThePackageFilesLines) {
  struct Case {
    std::string given;  // --installed=
    std::string file;   // the database file as found
    bool made;
  };
  const std::vector<Case> cases = {
      {directory_ + "/sqlite", directory_ + "/sqlite/rpmdb.sqlite", true},
      {directory_ + "/sqlite/rpmdb.sqlite", directory_ + "/sqlite/rpmdb.sqlite", true},
      {directory_ + "/bdb", directory_ + "/bdb/Packages", berkeleyDbMade_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    if (!c.made) {
      std::printf("python3-bsddb3 is missing: the Berkeley DB case is left out\n");
      continue;
    }
    const ScanResult result = scan({"-j", "2", "--installed=" + c.given});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    expectRecordLines(splitLines(result.standardOutput), c.file);
  }
}

TEST_F(InstalledScan, DatabasesKeepTheirPlaceAmongTheInputs) {
  const std::string first = kInstalled[0];
  const std::string last = kInstalled[2];
  const std::string missing = directory_ + "/no-such-root";
  const ScanResult result =
      scan({first, "--installed", missing, "--installed=" + directory_ + "/sqlite", last});
  EXPECT_EQ(result.exitStatus, 1) << "an error line";
  const std::vector<std::string> lines = splitLines(result.standardOutput);
  ASSERT_EQ(lines.size(), kInstalled.size() + 3);
  EXPECT_EQ(takePathOut(lines[0]).path, first);
  EXPECT_EQ(lines[1], R"({"error":"Could not open database: open )" + missing +
                          R"(: no such file or directory","path":")" + missing +
                          R"(","result":null})");
  expectRecordLines({lines.begin() + 2, lines.end() - 1}, directory_ + "/sqlite/rpmdb.sqlite");
  EXPECT_EQ(takePathOut(lines.back()).path, last);
}

TEST_F(InstalledScan, DamagedRecordGetsItsErrorLineAndTheOthersCome) {
  const std::string damaged = directory_ + "/damaged";
  fs::remove_all(damaged);
  fs::copy(directory_ + "/sqlite", damaged);
  // The second record's blob cut inside its index.
  const testkit::ProcessResult cut =
      run({kPython, "-c",
           "import sqlite3, sys\n"
           "c = sqlite3.connect(sys.argv[1])\n"
           "n = c.execute('SELECT hnum FROM Packages ORDER BY hnum').fetchall()[1][0]\n"
           "c.execute('UPDATE Packages SET blob = substr(blob, 1, 40) WHERE hnum = ?', (n,))\n"
           "c.commit()\n"
           "print(n)\n",
           damaged + "/rpmdb.sqlite"});
  ASSERT_EQ(cut.exitStatus, 0) << cut.standardError;
  const std::string number = cut.standardOutput.substr(0, cut.standardOutput.find('\n'));
  const std::string file = damaged + "/rpmdb.sqlite";

  const ScanResult result = scan({"--installed=" + damaged});
  EXPECT_EQ(result.exitStatus, 1);
  const std::vector<std::string> lines = splitLines(result.standardOutput);
  ASSERT_EQ(lines.size(), kInstalled.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const scantest::SplitLine split = takePathOut(lines[i]);
    if (i == 1) {
      EXPECT_EQ(split.path, file + "#" + number);
      EXPECT_TRUE(split.withoutPath.starts_with(R"({"error":"Could not open package file: )"))
          << lines[i];
      EXPECT_TRUE(split.withoutPath.ends_with(R"(","result":null})")) << lines[i];
    } else {
      EXPECT_EQ(split.withoutPath, pkgpeekLine(kInstalled[i])) << kInstalled[i];
    }
  }
}

TEST_F(InstalledScan, EpochOnEveryKindOfInput) {
  // --epoch adds "epoch" to result lines, null without one; error lines stay pkgpeek's.
  struct Case {
    std::string file;
    std::string epoch;
  };
  const std::vector<Case> files = {
      {kInstalled[0], "null"}, {kInstalled[1], "2"}, {kInstalled[3], "1"}};
  for (const Case& c : files) {
    const ScanResult result = scan({"--epoch", c.file});
    EXPECT_EQ(result.exitStatus, 0);
    const std::vector<std::string> lines = splitLines(result.standardOutput);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(takePathOut(lines[0]).withoutPath, withEpoch(pkgpeekLine(c.file), c.epoch));
  }
  const std::string missing = directory_ + "/missing.rpm";
  const ScanResult error = scan({"--epoch", missing});
  EXPECT_EQ(error.exitStatus, 1);
  EXPECT_EQ(takePathOut(splitLines(error.standardOutput).at(0)).withoutPath, pkgpeekLine(missing));

  const ScanResult records = scan({"--epoch", "--installed=" + directory_ + "/sqlite"});
  EXPECT_EQ(records.exitStatus, 0);
  const std::vector<std::string> lines = splitLines(records.standardOutput);
  const std::vector<std::string> epochs = {"null", "2", "null", "1", "null"};
  ASSERT_EQ(lines.size(), epochs.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(takePathOut(lines[i]).withoutPath, withEpoch(pkgpeekLine(kInstalled[i]), epochs[i]));
  }
}

// A root's database is its own, whatever a link at its top says; a path that is neither a
// file nor a directory gets one error line that says what it is, without waiting for a
// writer.
TEST_F(InstalledScan, RootsAreReadInsideAndOtherFilesSayWhatTheyAre) {
  const std::string root = directory_ + "/root";
  fs::remove_all(root);
  fs::create_directories(root + "/var/lib");
  fs::copy(directory_ + "/sqlite", root + "/var/lib/rpm");
  fs::create_directories(directory_ + "/outside");
  fs::copy_file(directory_ + "/sqlite/rpmdb.sqlite", directory_ + "/outside/rpmdb.sqlite",
                fs::copy_options::overwrite_existing);
  fs::create_symlink("../outside/rpmdb.sqlite", root + "/rpmdb.sqlite");
  const ScanResult inside = scan({"--installed=" + root});
  EXPECT_EQ(inside.exitStatus, 0) << inside.standardError;
  expectRecordLines(splitLines(inside.standardOutput), root + "/var/lib/rpm/rpmdb.sqlite");

  const std::string fifo = directory_ + "/fifo";
  fs::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [path, what] : {std::pair{fifo, "is a named pipe"},
                                   std::pair{std::string("/dev/zero"), "is a character device"}}) {
    const ScanResult result = scan({"--installed=" + path});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, R"({"error":"Could not open database: open )" + path + ": " +
                                         what + R"(","path":")" + path + R"(","result":null})" +
                                         "\n");
  }
}

}  // namespace
