// Installed-package databases made at test time by the distribution's rpm (sqlite), by
// Berkeley DB itself through python3-bsddb3 (hash files of both byte orders) and by the test
// kit (ndb), read back and compared record by record with pkgpeek's reading of the package
// files they came from and with rpm's own listing; then the WAL, the places a database is
// looked for, and damaged databases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/header_blobs.h"
#include "kit/ndb_writer.h"
#include "kit/process_runner.h"
#include "pkgpeek/rpm/package.h"
#include "pkgpeek/rpmdb.h"
#include "rpmdb/root_path.h"
#include "rpmdb/storage.h"

namespace {

namespace fs = std::filesystem;
using pkgpeek::rpmdb::Database;
using pkgpeek::rpmdb::Format;
using Bytes = std::vector<std::uint8_t>;

const std::string kCorpus = PKGPEEK_SOURCE_DIR "/tests/data/packages/";
const std::string kPython = "/usr/bin/python3";
const std::vector<std::string> kEnvironment = {"PATH=/usr/bin:/bin", "LANG=C", "HOME=/tmp"};

testkit::ProcessResult run(const std::vector<std::string>& argv) {
  return testkit::runProcess(argv[0], argv, kEnvironment);
}

// What a database gave: each record's number and its metadata text, or its error text.
struct Reading {
  std::map<std::uint32_t, std::string> texts;
  std::vector<std::string> errors;
};

Reading readAll(Database& database) {
  Reading reading;
  std::uint32_t last = 0;
  while (auto record = database.next()) {
    if (!record->package) {
      reading.errors.push_back(record->package.error().text);
      continue;
    }
    EXPECT_GT(record->number, last) << "records out of order";
    last = record->number;
    reading.texts[record->number] = testkit::metadataText(*record->package);
  }
  return reading;
}

Reading readPath(const std::string& path) {
  auto database = Database::open(path);
  EXPECT_TRUE(database) << database.error().text;
  if (!database) return {};
  return readAll(*database);
}

// Reads bytes in memory to the end, however damaged; the number of records given.
std::size_t drain(const Bytes& main, const Bytes& wal = {}) {
  auto database = Database::fromBytes(main, wal, "damaged");
  if (!database) {
    EXPECT_FALSE(database.error().text.empty());
    return 0;
  }
  std::size_t records = 0;
  while (database->next()) ++records;
  return records;
}

// A line per record of rpm's own listing: "<number> <name>-<version>-<release>.<arch>".
std::set<std::string> rpmListing(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"/usr/bin/rpm"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-qa", "--qf", "%{DBINSTANCE} %{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\n"});
  std::set<std::string> lines;
  std::stringstream out(run(argv).standardOutput);
  for (std::string line; std::getline(out, line);) lines.insert(line);
  return lines;
}

std::string nevraLine(std::uint32_t number, const std::string& text) {
  std::map<std::string, std::string> fields;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos)
      fields.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return std::to_string(number) + " " + fields["name"] + "-" + fields["version"] + "-" +
         fields["release"] + "." + fields["arch"];
}

class Databases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access("/usr/bin/rpm", X_OK) != 0) {
      skipReason_ = "rpm is not installed (Debian package rpm)";
      return;
    }
    char pattern[] = "/tmp/pkgpeek-rpmdb-XXXXXX";
    directory_ = mkdtemp(pattern);
    std::ifstream in(kCorpus + "provenance.tsv");
    std::string line;
    std::getline(in, line);
    std::vector<std::string> argv = {"/usr/bin/rpm", "--dbpath",      directory_ + "/sqlite",
                                     "-i",           "--justdb",      "--nodeps",
                                     "--noscripts",  "--nosignature", "--nodigest",
                                     "--ignorearch", "--ignoreos",    "--replacepkgs",
                                     "--force"};
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      std::stringstream split(line);
      for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
      if (fields.size() < 12 || fields[11] != "yes") continue;
      const std::string& path = fields[0];
      // rpm refuses delta packages, and source packages may need features it lacks.
      if (path.find("drpm") != std::string::npos || path.ends_with(".src.rpm") ||
          path.ends_with(".nosrc.rpm")) {
        continue;
      }
      auto bytes = testkit::readWholeFile(kCorpus + path);
      auto package = pkgpeek::rpm::openPackage(*bytes, path);
      if (!package) continue;
      fileTexts_.insert(testkit::metadataText(*package));
      if (blobs_.size() < 40) blobs_.push_back(*testkit::headerBlobOf(*bytes));
      argv.push_back(kCorpus + path);
    }
    run({"/usr/bin/rpm", "--dbpath", directory_ + "/sqlite", "--initdb"});
    const testkit::ProcessResult installed = run(argv);
    if (installed.exitStatus != 0) {
      skipReason_ = "rpm could not install the packages: " + installed.standardError;
    }
  }

  static void TearDownTestSuite() {
    if (directory_.empty()) return;
    // A test that stopped early may have left its read-only mount.
    if (fs::exists(directory_ + "/wal-read-only/rpmdb.sqlite")) {
      run({"/bin/umount", directory_ + "/wal-read-only"});
    }
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
  }

  static std::string sqlitePath() { return directory_ + "/sqlite/rpmdb.sqlite"; }

  // The Berkeley DB hash file of the sqlite database's blobs; empty when bsddb3 is missing.
  static std::string berkeleyDb(const std::string& order, const std::string& pageSize) {
    const std::string dir = directory_ + "/bdb-" + order + "-" + pageSize;
    fs::create_directories(dir);
    const testkit::ProcessResult made =
        run({kPython, PKGPEEK_SOURCE_DIR "/tests/rpmdb/make_berkeley_db.py", sqlitePath(),
             dir + "/Packages", order, pageSize});
    if (made.exitStatus != 0) return "";
    return dir;
  }

  static inline std::string directory_;
  static inline std::string skipReason_;
  static inline std::set<std::string> fileTexts_;
  static inline std::vector<Bytes> blobs_;
};

TEST_F(Databases, SqliteRecordsAreThePackagesAndAgreeWithRpm) {
  const Reading reading = readPath(sqlitePath());
  EXPECT_TRUE(reading.errors.empty()) << reading.errors.front();
  ASSERT_GT(reading.texts.size(), 400u);
  std::set<std::string> ours;
  for (const auto& [number, text] : reading.texts) {
    EXPECT_TRUE(fileTexts_.count(text)) << "record " << number << " is no package's:\n" << text;
    ours.insert(nevraLine(number, text));
  }
  // rpm drops the headers whose digests fail; every one it lists is ours too.
  const std::set<std::string> rpms = rpmListing({"--dbpath", directory_ + "/sqlite"});
  ASSERT_GT(rpms.size(), 400u);
  for (const std::string& line : rpms) EXPECT_TRUE(ours.count(line)) << line;
}

TEST_F(Databases, BerkeleyDbOfEitherByteOrderHoldsTheSameRecords) {
  const Reading expected = readPath(sqlitePath());
  for (const auto& [order, pageSize] : {std::pair{"little", "4096"}, std::pair{"big", "512"}}) {
    SCOPED_TRACE(order);
    const std::string dir = berkeleyDb(order, pageSize);
    if (dir.empty()) GTEST_SKIP() << "python3-bsddb3 is not installed";
    auto database = Database::open(dir);
    ASSERT_TRUE(database) << database.error().text;
    EXPECT_EQ(database->format(), Format::kBerkeleyDb);
    EXPECT_EQ(database->file(), dir + "/Packages");
    const Reading reading = readAll(*database);
    EXPECT_TRUE(reading.errors.empty()) << reading.errors.front();
    EXPECT_EQ(reading.texts, expected.texts);
    std::set<std::string> ours;
    for (const auto& [number, text] : reading.texts) ours.insert(nevraLine(number, text));
    const std::set<std::string> rpms =
        rpmListing({"--dbpath", dir, "--define", "_db_backend bdb_ro"});
    ASSERT_GT(rpms.size(), 400u);
    for (const std::string& line : rpms) EXPECT_TRUE(ours.count(line)) << line;
  }
}

TEST_F(Databases, NdbRecordsComeInNumberOrderWithTheirHeaders) {
  std::vector<std::pair<std::uint32_t, Bytes>> records;
  // Written out of order, numbers with gaps.
  for (std::size_t i = 0; i < blobs_.size(); ++i) {
    records.emplace_back(static_cast<std::uint32_t>(3 * (blobs_.size() - i)), blobs_[i]);
  }
  const Bytes image = testkit::ndbImage(records);
  auto database = Database::fromBytes(image, {}, "Packages.db");
  ASSERT_TRUE(database) << database.error().text;
  EXPECT_EQ(database->format(), Format::kNdb);
  const Reading reading = readAll(*database);
  EXPECT_TRUE(reading.errors.empty());
  ASSERT_EQ(reading.texts.size(), blobs_.size());
  for (const auto& [number, blob] : records) {
    auto header = pkgpeek::rpm::openHeader(blob);
    EXPECT_EQ(reading.texts.at(number), testkit::metadataText(*header));
  }
}

// Files of a directory: name, size and modification time, and the directory's own time.
std::string directoryState(const std::string& dir) {
  std::string state;
  struct stat status;
  stat(dir.c_str(), &status);
  state += std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  for (const std::string& name : names) {
    stat((dir + "/" + name).c_str(), &status);
    state += "\n" + name + " " + std::to_string(status.st_size) + " " +
             std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
  }
  return state;
}

TEST_F(Databases, TransactionLeftInTheWalIsReadAndNothingIsWritten) {
  // A writer commits a new record and a changed one, holds its connection (so that nothing is
  // checkpointed), and the files are copied meanwhile.
  const std::string copy = directory_ + "/wal-copy";
  const std::string script =
      "import shutil, sqlite3, sys\n"
      "c = sqlite3.connect(sys.argv[1])\n"
      "c.execute('PRAGMA wal_autocheckpoint=0')\n"
      "n, b = c.execute('SELECT hnum, blob FROM Packages ORDER BY hnum LIMIT 1').fetchone()\n"
      "top = c.execute('SELECT max(hnum) FROM Packages').fetchone()[0]\n"
      "c.execute('INSERT INTO Packages VALUES (?, ?)', (top + 100, b))\n"
      "c.execute('DELETE FROM Packages WHERE hnum = ?', (n,))\n"
      "c.commit()\n"
      "shutil.copytree(sys.argv[2], sys.argv[3])\n"
      "print(n, top + 100)\n";
  const std::string source = directory_ + "/wal-source";
  fs::copy(directory_ + "/sqlite", source);
  const testkit::ProcessResult written =
      run({kPython, "-c", script, source + "/rpmdb.sqlite", source, copy});
  ASSERT_EQ(written.exitStatus, 0) << written.standardError;
  std::uint32_t removed = 0, added = 0;
  std::stringstream(written.standardOutput) >> removed >> added;
  ASSERT_GT(fs::file_size(copy + "/rpmdb.sqlite-wal"), 0u);

  // Read through a read-only bind mount of the copy where the system allows one (as root),
  // and from the copy itself otherwise: either way nothing in it may change.
  const std::string readOnly = directory_ + "/wal-read-only";
  fs::create_directories(readOnly);
  const bool mounted = run({"/bin/mount", "--bind", copy, readOnly}).exitStatus == 0 &&
                       run({"/bin/mount", "-o", "remount,bind,ro", readOnly}).exitStatus == 0;
  if (!mounted) std::fprintf(stderr, "no read-only bind mount here: reading the copy itself\n");
  const std::string readFrom = mounted ? readOnly : copy;
  const Reading before = readPath(sqlitePath());
  for (bool withShm : {true, false}) {
    SCOPED_TRACE(withShm ? "with -shm" : "without -shm");
    if (!withShm) fs::remove(copy + "/rpmdb.sqlite-shm");
    const std::string state = directoryState(copy);
    const Reading reading = readPath(readFrom);
    EXPECT_EQ(directoryState(copy), state);
    EXPECT_TRUE(reading.errors.empty());
    EXPECT_EQ(reading.texts.size(), before.texts.size());
    EXPECT_FALSE(reading.texts.count(removed));
    ASSERT_TRUE(reading.texts.count(added));
    EXPECT_EQ(reading.texts.at(added), before.texts.at(removed));
  }
  if (mounted) run({"/bin/umount", readOnly});
  // The same bytes in memory read the same; without the WAL, as before the transaction.
  const Bytes main = *testkit::readWholeFile(copy + "/rpmdb.sqlite");
  const Bytes wal = *testkit::readWholeFile(copy + "/rpmdb.sqlite-wal");
  auto inMemory = Database::fromBytes(main, wal);
  ASSERT_TRUE(inMemory);
  EXPECT_EQ(readAll(*inMemory).texts, readPath(copy).texts);
  // A WAL without a whole, valid commit frame at its end counts only up to the last valid
  // commit: here the transaction is lost and the database reads as before it.
  Bytes cut(wal.begin(), wal.end() - 1);
  Bytes flipped = wal;
  flipped.back() ^= 1;
  Bytes salted = wal;
  salted[16] ^= 1;
  for (const Bytes& damagedWal : {Bytes{}, cut, flipped, salted}) {
    auto withoutTransaction = Database::fromBytes(main, damagedWal);
    ASSERT_TRUE(withoutTransaction);
    EXPECT_EQ(readAll(*withoutTransaction).texts, before.texts);
  }
}

TEST_F(Databases, RootsAreSearchedWhereRpmKeepsItsDatabase) {
  const std::string root = directory_ + "/root";
  fs::create_directories(root + "/var/lib/rpm");
  fs::create_directories(root + "/usr/lib/sysimage");
  fs::copy_file(sqlitePath(), root + "/var/lib/rpm/rpmdb.sqlite");
  // An image's absolute link resolves inside the image, not on the host.
  fs::create_symlink("/var/lib/rpm", root + "/usr/lib/sysimage/rpm");
  auto database = Database::open(root);
  ASSERT_TRUE(database) << database.error().text;
  EXPECT_EQ(database->file(), root + "/usr/lib/sysimage/rpm/rpmdb.sqlite");
  EXPECT_EQ(readAll(*database).texts.size(), readPath(sqlitePath()).texts.size());

  const std::string empty = directory_ + "/empty-root";
  fs::create_directories(empty);
  const struct {
    std::string path;
    std::string text;
  } failures[] = {
      {empty, empty + ": no rpm database (rpmdb.sqlite, Packages.db or Packages) in it or under "
                      "usr/lib/sysimage/rpm, var/lib/rpm or usr/share/rpm"},
      {empty + "/missing", "open " + empty + "/missing: no such file or directory"},
      {PKGPEEK_SOURCE_DIR "/README.md",
       PKGPEEK_SOURCE_DIR "/README.md: not an rpm database (sqlite, Berkeley DB hash or ndb)"},
  };
  for (const auto& failure : failures) {
    auto refused = Database::open(failure.path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, failure.text);
  }
}

TEST_F(Databases, DamageGivesErrorRecordsAndEveryReadEnds) {
  std::vector<std::pair<std::string, Bytes>> images;
  images.emplace_back("sqlite", *testkit::readWholeFile(sqlitePath()));
  if (const std::string dir = berkeleyDb("big", "512"); !dir.empty()) {
    images.emplace_back("bdb", *testkit::readWholeFile(dir + "/Packages"));
  }
  std::vector<std::pair<std::uint32_t, Bytes>> records;
  for (std::size_t i = 0; i < 5; ++i) records.emplace_back(i + 1, blobs_[i]);
  images.emplace_back("ndb", testkit::ndbImage(records));
  for (const auto& [name, image] : images) {
    SCOPED_TRACE(name);
    const std::size_t whole = drain(image);
    ASSERT_GT(whole, 0u);
    // Truncations and flipped bytes throughout the file: every read ends.
    const std::size_t step = std::max<std::size_t>(image.size() / 97, 1);
    for (std::size_t at = 0; at < image.size(); at += step) {
      drain(Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(at)));
      Bytes flipped = image;
      flipped[at] ^= 0x5a;
      EXPECT_LE(drain(flipped), whole + 1000);
    }
  }
}

// Walks that loop: a sqlite interior page whose right child is itself, Berkeley DB overflow
// pages that lead back to themselves, and ndb slots that share a blob.
TEST_F(Databases, CyclesAndSharedChainsEndInErrorRecords) {
  auto errorsOf = [](const Bytes& main) {
    auto database = Database::fromBytes(main, {}, "db");
    EXPECT_TRUE(database) << database.error().text;
    std::vector<std::string> errors;
    while (database && true) {
      auto record = database->next();
      if (!record) break;
      if (!record->package) errors.push_back(record->package.error().text);
    }
    return errors;
  };
  Bytes sqlite = *testkit::readWholeFile(sqlitePath());
  const std::size_t pageSize = 4096;
  std::size_t looped = 0;
  for (std::size_t page = 1; page * pageSize < sqlite.size(); ++page) {
    std::uint8_t* bytes = sqlite.data() + page * pageSize;
    if (bytes[0] != 0x05) continue;
    const std::uint32_t self = static_cast<std::uint32_t>(page + 1);
    bytes[8] = static_cast<std::uint8_t>(self >> 24);
    bytes[9] = static_cast<std::uint8_t>(self >> 16);
    bytes[10] = static_cast<std::uint8_t>(self >> 8);
    bytes[11] = static_cast<std::uint8_t>(self);
    ++looped;
  }
  ASSERT_GT(looped, 0u);
  const std::vector<std::string> sqliteErrors = errorsOf(sqlite);
  EXPECT_FALSE(sqliteErrors.empty());

  if (const std::string dir = berkeleyDb("big", "512"); !dir.empty()) {
    Bytes bdb = *testkit::readWholeFile(dir + "/Packages");
    std::size_t overflows = 0;
    for (std::size_t page = 1; page * 512 < bdb.size(); ++page) {
      std::uint8_t* bytes = bdb.data() + page * 512;
      if (bytes[25] != 7) continue;
      std::copy(bytes + 8, bytes + 12, bytes + 16);  // next page: itself
      ++overflows;
    }
    ASSERT_GT(overflows, 0u);
    const std::vector<std::string> bdbErrors = errorsOf(bdb);
    ASSERT_FALSE(bdbErrors.empty());
    EXPECT_NE(bdbErrors.front().find("overflow"), std::string::npos) << bdbErrors.front();
  }

  std::vector<std::pair<std::uint32_t, Bytes>> records = {{1, blobs_[0]}, {2, blobs_[1]}};
  // Slots that point to another record's blob.
  Bytes ndb = testkit::ndbImage(records);
  std::copy(ndb.begin() + 32 + 8, ndb.begin() + 32 + 16, ndb.begin() + 48 + 8);
  EXPECT_EQ(errorsOf(ndb),
            std::vector<std::string>{"db#2: the blob's head does not match its slot"});
}

// Every key of a Berkeley DB file damaged: the failures come as 64 records and one that counts
// the rest, however many items the file holds.
TEST_F(Databases, DamageIsReportedInBoundedMemory) {
  const std::string dir = berkeleyDb("big", "512");
  if (dir.empty()) GTEST_SKIP() << "python3-bsddb3 is not installed";
  Bytes bdb = *testkit::readWholeFile(dir + "/Packages");
  std::size_t keys = 0;
  for (std::size_t page = 1; page * 512 < bdb.size(); ++page) {
    std::uint8_t* bytes = bdb.data() + page * 512;
    if (bytes[25] != 13) continue;
    const std::size_t items = bytes[20] << 8 | bytes[21];
    for (std::size_t i = 0; i + 1 < items; i += 2) {
      bytes[(bytes[26 + 2 * i] << 8 | bytes[27 + 2 * i])] = 9;
      ++keys;
    }
  }
  ASSERT_GT(keys, 100u);
  auto database = Database::fromBytes(bdb, {}, "db");
  ASSERT_TRUE(database) << database.error().text;
  std::vector<std::string> errors;
  while (auto record = database->next()) {
    ASSERT_FALSE(record->package);
    EXPECT_EQ(record->number, 0u);
    errors.push_back(record->package.error().text);
  }
  ASSERT_EQ(errors.size(), 65u);
  EXPECT_EQ(errors.back(), "db: " + std::to_string(keys - 64) + " more damaged items");
}

// What a database gave, record by record: its number, and "ok" or its error text; at most
// `cap` records, so that a walk that does not end fails the test instead of hanging it.
std::vector<std::pair<std::uint32_t, std::string>> outcomes(Database& database,
                                                            std::size_t cap = 100000) {
  std::vector<std::pair<std::uint32_t, std::string>> found;
  while (found.size() < cap) {
    auto record = database.next();
    if (!record) break;
    found.emplace_back(record->number, record->package ? "ok" : record->package.error().text);
  }
  return found;
}

void hostileSqlite(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {kPython,
                                   PKGPEEK_SOURCE_DIR "/tests/rpmdb/make_hostile_sqlite.py"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const testkit::ProcessResult made = run(argv);
  EXPECT_EQ(made.exitStatus, 0) << made.standardError;
}

// An interior root that names itself as each of its 2,039 children and as its right child:
// a page's first failure and one record that counts the rest, with or without a WAL whose
// commit frame claims 0xffffffff pages, the database being 2 or 16 pages.
TEST_F(Databases, SelfNamingPageGivesTwoRecords) {
  for (const auto& [pages, wal] : {std::pair{"2", true}, std::pair{"16", false}}) {
    const std::string dir = directory_ + "/self-root-" + pages;
    SCOPED_TRACE(dir);
    fs::create_directories(dir);
    std::vector<std::string> arguments = {"self-root", dir + "/rpmdb.sqlite", "4096", pages};
    if (wal) arguments.push_back("wal");
    hostileSqlite(arguments);
    ASSERT_EQ(fs::exists(dir + "/rpmdb.sqlite-wal"), wal);
    auto database = Database::open(dir);
    ASSERT_TRUE(database) << database.error().text;
    const std::string file = dir + "/rpmdb.sqlite";
    const std::vector<std::pair<std::uint32_t, std::string>> expected = {
        {0, file + ": page 2 is read twice (a cycle or a shared page)"},
        {0, file + ": page 2: 2039 more damaged items"}};
    EXPECT_EQ(outcomes(*database, 100), expected);
  }
}

// One record's damage, whatever it claims, is its own: it gets one error record with its
// number, and every other record reads as in the intact database.
TEST_F(Databases, OneDamagedRecordLeavesTheOthersWhole) {
  struct Case {
    std::string name;
    Bytes image;
    std::uint32_t damaged;  // the record whose damage it is
    std::size_t records;    // in the database
  };
  std::vector<Case> cases;
  const std::uint32_t kRecords = 60;

  // sqlite, 512-byte pages: record 3's first overflow page leads back to itself, and its
  // payload claims 2 MiB, more pages than the database has.
  const std::string looped = directory_ + "/looped.sqlite";
  hostileSqlite(
      {"looped", sqlitePath(), looped, "512", std::to_string(kRecords), "3", "20000", "2097151"});
  cases.push_back({"sqlite", *testkit::readWholeFile(looped), 3, kRecords});

  // Berkeley DB: the lowest-numbered record on overflow pages claims 60 MiB on a chain that
  // leads back to its first page.
  if (const std::string dir = berkeleyDb("big", "512"); !dir.empty()) {
    Bytes bdb = *testkit::readWholeFile(dir + "/Packages");
    auto be32 = [&](std::size_t at) {
      return std::uint32_t{bdb[at]} << 24 | std::uint32_t{bdb[at + 1]} << 16 |
             std::uint32_t{bdb[at + 2]} << 8 | bdb[at + 3];
    };
    std::uint32_t lowest = UINT32_MAX;
    std::size_t value = 0;
    for (std::size_t page = 1; page * 512 < bdb.size(); ++page) {
      const std::size_t base = page * 512;
      if (bdb[base + 25] != 13) continue;
      const std::size_t items = bdb[base + 20] << 8 | bdb[base + 21];
      for (std::size_t i = 0; i + 1 < items; i += 2) {
        const std::size_t keyAt = base + (bdb[base + 26 + 2 * i] << 8 | bdb[base + 27 + 2 * i]);
        const std::size_t valueAt = base + (bdb[base + 28 + 2 * i] << 8 | bdb[base + 29 + 2 * i]);
        if (bdb[valueAt] == 3 && be32(keyAt + 1) < lowest) {
          lowest = be32(keyAt + 1);
          value = valueAt;
        }
      }
    }
    ASSERT_NE(value, 0u);
    const std::uint32_t first = be32(value + 4);
    const Bytes claim = {0x03, 0xc0, 0x00, 0x00};  // 60 MiB
    std::copy(claim.begin(), claim.end(), bdb.begin() + static_cast<std::ptrdiff_t>(value + 8));
    std::copy(bdb.begin() + first * 512 + 8, bdb.begin() + first * 512 + 12,
              bdb.begin() + first * 512 + 16);
    cases.push_back({"bdb", bdb, lowest, readPath(dir).texts.size()});
  }

  // ndb: record 1's slot claims every block after the slots, and then every block of the
  // file.
  std::vector<std::pair<std::uint32_t, Bytes>> records;
  for (std::uint32_t i = 0; i < 20; ++i) records.emplace_back(i + 1, blobs_[i]);
  for (bool pastTheEnd : {false, true}) {
    Bytes ndb = testkit::ndbImage(records);
    const std::uint32_t blocks = static_cast<std::uint32_t>(ndb.size() / 16);
    const std::uint32_t first = 256;  // the first block after the slot page
    const std::uint32_t claimed = pastTheEnd ? blocks : blocks - first;
    for (std::size_t i = 0; i < 4; ++i) {
      ndb[32 + 8 + i] = static_cast<std::uint8_t>(first >> (8 * i));
      ndb[32 + 12 + i] = static_cast<std::uint8_t>(claimed >> (8 * i));
    }
    cases.push_back({pastTheEnd ? "ndb past the end" : "ndb", ndb, 1, records.size()});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto database = Database::fromBytes(c.image, {}, "db");
    ASSERT_TRUE(database) << database.error().text;
    const std::vector<std::pair<std::uint32_t, std::string>> found = outcomes(*database);
    std::size_t ok = 0;
    for (const auto& [number, outcome] : found) {
      if (number == c.damaged) {
        EXPECT_NE(outcome, "ok");
      } else {
        EXPECT_EQ(outcome, "ok") << number;
        ++ok;
      }
    }
    EXPECT_EQ(ok, c.records - 1);
    EXPECT_EQ(found.size(), c.records);
  }
}

// The bounds of the headers of the databases' versions and payloads: Berkeley DB hash
// versions 8 to 10 are read, and a sqlite record may claim the largest header blob and 64
// bytes more for its record's columns, but not a byte more.
TEST_F(Databases, VersionsAndSizesAtTheirLimits) {
  if (const std::string dir = berkeleyDb("big", "512"); !dir.empty()) {
    const Bytes bdb = *testkit::readWholeFile(dir + "/Packages");
    const std::size_t whole = readPath(dir).texts.size();
    for (const int version : {7, 8, 10, 11}) {
      SCOPED_TRACE(version);
      Bytes changed = bdb;
      changed[19] = static_cast<std::uint8_t>(version);  // big-endian
      auto database = Database::fromBytes(changed, {}, "db");
      if (version == 7 || version == 11) {
        ASSERT_FALSE(database);
        EXPECT_EQ(database.error().text,
                  "db: hash version " + std::to_string(version) + " is not supported");
      } else {
        ASSERT_TRUE(database) << database.error().text;
        EXPECT_EQ(readAll(*database).texts.size(), whole);
      }
    }
  }
  const std::uint64_t largest = pkgpeek::rpmdb::detail::kMaxBlobBytes + 64;
  for (const std::uint64_t claim : {largest, largest + 1}) {
    SCOPED_TRACE(claim);
    const std::string file = directory_ + "/payload-" + std::to_string(claim);
    hostileSqlite({"payload", sqlitePath(), file, std::to_string(claim)});
    const Bytes image = *testkit::readWholeFile(file);
    auto database = Database::fromBytes(image, {}, "db");
    ASSERT_TRUE(database) << database.error().text;
    const std::vector<std::pair<std::uint32_t, std::string>> found = outcomes(*database);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, 1u);
    const std::string tooLarge =
        "db#1: the record's " + std::to_string(claim) + " bytes are more than a header can have";
    if (claim == largest) {
      EXPECT_NE(found[0].second, tooLarge);
      EXPECT_TRUE(found[0].second.starts_with("db#1: overflow: ")) << found[0].second;
    } else {
      EXPECT_EQ(found[0].second, tooLarge);
    }
  }
}

// A root's links resolve inside it, with the kernel's resolver and with the walk that stands
// in for it: absolute links lead to the root, ".." stops at it, a link swapped in for a
// file is not followed past the root, and a link that loops fails.
TEST_F(Databases, LinksResolveInsideTheRoot) {
  using pkgpeek::rpmdb::detail::Resolver;
  const std::string root = directory_ + "/links-root";
  const std::string outside = directory_ + "/links-outside";
  fs::create_directories(root + "/a");
  fs::create_directories(outside);
  std::ofstream(root + "/a/file") << "inside";
  std::ofstream(outside + "/file") << "outside";
  std::ofstream(root + "/outside") << "";  // not a directory: a path through it fails
  fs::create_symlink("/a/file", root + "/absolute");
  fs::create_symlink("../a", root + "/a/self");
  fs::create_symlink("../links-outside/file", root + "/up");
  fs::create_symlink("/../../links-outside/file", root + "/absolute-up");
  fs::create_symlink("a", root + "/directory");
  fs::create_symlink("loop", root + "/loop");
  fs::create_symlink("/up", root + "/to-up");
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  struct stat inside;
  ASSERT_EQ(stat((root + "/a/file").c_str(), &inside), 0);
  const struct {
    std::string path;
    int error;  // 0: opens root/a/file
  } cases[] = {
      {"a/file", 0},
      {"/a/file", 0},
      {"absolute", 0},
      {"directory/file", 0},
      {"a/self/self/file", 0},
      {"../../../a/./file", 0},
      {"a/self/../../../a/file", 0},
      {"up", ENOENT},
      {"absolute-up", ENOENT},
      {"to-up", ENOENT},
      {"../links-outside/file", ENOENT},
      {"outside/file", ENOTDIR},
      {"a/missing", ENOENT},
      {"loop", ELOOP},
  };
  const int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  std::vector<Resolver> resolvers = {Resolver::kWalk};
  if (pkgpeek::rpmdb::detail::rootResolver() == Resolver::kKernel) {
    resolvers.push_back(Resolver::kKernel);
  } else {
    std::printf("this kernel has no openat2: only the walk is tried\n");
  }
  for (const Resolver resolver : resolvers) {
    for (const auto& c : cases) {
      SCOPED_TRACE((resolver == Resolver::kWalk ? "walk: " : "kernel: ") + c.path);
      const int fd = pkgpeek::rpmdb::detail::openInRoot(rootFd, c.path, resolver);
      if (c.error != 0) {
        EXPECT_EQ(fd, -c.error);
      } else {
        ASSERT_GE(fd, 0) << -fd;
        struct stat opened;
        ASSERT_EQ(fstat(fd, &opened), 0);
        EXPECT_EQ(opened.st_ino, inside.st_ino);
        EXPECT_EQ(opened.st_dev, inside.st_dev);
      }
      if (fd >= 0) close(fd);
    }
    // A named pipe opens at once, without a writer.
    const int fifo = pkgpeek::rpmdb::detail::openInRoot(rootFd, "fifo", resolver);
    EXPECT_GE(fifo, 0);
    if (fifo >= 0) close(fifo);
  }
  close(rootFd);
}

// A root's database is its own: a database named at its top, or on the way to one of its
// database directories, by a link that leads out of it is not read, and the links that stay
// inside it still lead to its database. Paths that are not files or directories say what
// they are.
TEST_F(Databases, RootsReadOnlyTheirOwnDatabase) {
  const std::string outside = directory_ + "/own-outside";
  fs::create_directories(outside + "/var/lib/rpm");
  std::vector<std::pair<std::uint32_t, Bytes>> records = {{7, blobs_[0]}};
  const Bytes foreign = testkit::ndbImage(records);
  std::ofstream(outside + "/rpmdb.sqlite", std::ios::binary)
      .write(reinterpret_cast<const char*>(foreign.data()),
             static_cast<std::streamsize>(foreign.size()));
  fs::copy_file(outside + "/rpmdb.sqlite", outside + "/var/lib/rpm/Packages.db");
  const std::size_t own = readPath(sqlitePath()).texts.size();

  struct Case {
    std::string name;
    std::string link;        // in the root
    std::string target;      // of the link
    std::string databaseAt;  // where the root's database is
    std::string found;
  };
  const std::vector<Case> cases = {
      {"top", "rpmdb.sqlite", "../own-outside/rpmdb.sqlite", "var/lib/rpm", "var/lib/rpm"},
      {"absolute top", "Packages.db", outside + "/rpmdb.sqlite", "var/lib/rpm", "var/lib/rpm"},
      {"on the way", "usr/lib/sysimage", "../../../own-outside/var/lib", "var/lib/rpm",
       "var/lib/rpm"},
      {"inside", "var/lib/rpm", "../../srv/rpm", "srv/rpm", "var/lib/rpm"},
      {"absolute inside", "var/lib/rpm", "/srv/rpm", "srv/rpm", "var/lib/rpm"},
      {"rpm's own link", "var/lib/rpm", "../../usr/lib/sysimage/rpm", "usr/lib/sysimage/rpm",
       "usr/lib/sysimage/rpm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = directory_ + "/own-" + std::to_string(&c - cases.data());
    fs::create_directories(root + "/" + c.databaseAt);
    fs::copy_file(sqlitePath(), root + "/" + c.databaseAt + "/rpmdb.sqlite");
    fs::create_directories(fs::path(root + "/" + c.link).parent_path());
    fs::create_symlink(c.target, root + "/" + c.link);
    auto database = Database::open(root);
    ASSERT_TRUE(database) << database.error().text;
    EXPECT_EQ(database->file(), root + "/" + c.found + "/rpmdb.sqlite");
    EXPECT_EQ(database->format(), Format::kSqlite);
    EXPECT_EQ(readAll(*database).texts.size(), own);
  }

  const std::string fifo = directory_ + "/own-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [path, text] : {std::pair{fifo, "is a named pipe"},
                                   std::pair{std::string("/dev/zero"), "is a character device"}}) {
    auto refused = Database::open(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "open " + path + ": " + text);
  }
}

}  // namespace
