#include "zoneinfo/time_zone.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/process_runner.h"
#include "kit/rpm_image_builder.h"
#include "kit/sanitizers.h"
#include "kit/tzif_writer.h"
#include "zoneinfo/civil_calendar.h"

namespace pkgpeek {
namespace {

namespace fs = std::filesystem;

std::string fixedZone(std::int32_t offset, char version = '2') {
  testkit::TzifContent content;
  content.version = version;
  content.types = {{.utOffset = offset}};
  return testkit::tzifBytes(content);
}

// Four zone directories (the last named without a trailing "/") and a local time file, in a
// fresh temporary directory. Each zone file has its own offset, so the offset shows which
// file was used; offset 0 means UTC.
class LocalTimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("time_zone_test." + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (int i = 1; i <= 4; ++i) fs::create_directories(root_ / ("d" + std::to_string(i)));
    for (int i = 0; i < 4; ++i) {
      directoryNames_[i] = (root_ / ("d" + std::to_string(i + 1))).string() + (i < 3 ? "/" : "");
      directories_[i] = directoryNames_[i];
    }
    localTime_ = file("localtime");

    write("localtime", fixedZone(660));
    write("d1/Europe/Paris", fixedZone(3600));
    write("d2/Only/InSecond", fixedZone(7200));
    write("d4/Only/InFourth", fixedZone(14400));
    write("d1/UTC", fixedZone(999));
    write("d1/:Colon", fixedZone(1800));
    write("d1/Version4", fixedZone(100, '4'));
    write("d2/Version4", fixedZone(7201));
    write("d1/Garbage", "not a zone file");
    write("d3/Garbage", fixedZone(10800));
    write("d3/EST5EDT4,M3.2.0,M11.1.0", fixedZone(-18000));
    write("d1/Version1", fixedZone(-3600, '\0'));
    ASSERT_EQ(::mkfifo(file("d1/Fifo").c_str(), 0600), 0);
    write("d2/Fifo", fixedZone(7202));
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string file(const std::string& relative) const { return (root_ / relative).string(); }
  void write(const std::string& relative, std::string_view bytes) {
    fs::create_directories((root_ / relative).parent_path());
    ASSERT_TRUE(testkit::writeFile(file(relative), bytes));
  }
  ZoneFileSources sources() const {
    return {.localTimeFile = localTime_, .zoneDirectories = directories_};
  }

  fs::path root_;
  std::array<std::string, 4> directoryNames_;
  std::array<std::string_view, 4> directories_;
  std::string localTime_;
};

TEST_F(LocalTimeZoneTest, ResolvesTz) {
  const std::string paris = file("d1/Europe/Paris");
  const std::string colonParis = ":" + paris;
  const std::string missing = file("missing");
  const std::string fifo = file("fifo");
  const struct {
    const char* name;
    std::optional<std::string_view> tz;
    std::int64_t offset;
  } cases[] = {
      {"absent: the local time file", std::nullopt, 660},
      {"empty", "", 0},
      {"a colon alone", ":", 0},
      {"UTC reads no file", "UTC", 0},
      {"UTC after a colon", ":UTC", 0},
      {"absolute path", paris, 3600},
      {"absolute path after a colon", colonParis, 3600},
      {"missing absolute path", missing, 0},
      {"zone name", "Europe/Paris", 3600},
      {"zone name after a colon", ":Europe/Paris", 3600},
      {"only one colon is dropped", "::Colon", 1800},
      {"letter case counts", "europe/paris", 0},
      {"second directory", "Only/InSecond", 7200},
      {"directory named without a slash", "Only/InFourth", 14400},
      {"name climbing out with ..", "../d2/Only/InSecond", 7200},
      {"version 4 is skipped", "Version4", 7201},
      {"a malformed file is skipped", "Garbage", 10800},
      {"a FIFO in a directory is skipped", "Fifo", 7202},
      {"a directory is no zone", "Only", 0},
      {"version 1", "Version1", -3600},
      {"a POSIX rule is a file name", "EST5EDT4,M3.2.0,M11.1.0", -18000},
      {"a POSIX rule with no file", "CET-1CEST,M3.5.0,M10.5.0/3", 0},
      {"unknown name", "Nowhere/Else", 0},
      {"a device", "/dev/zero", 0},
      {"a FIFO", fifo, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalTimeZone zone(c.tz, sources());
    EXPECT_EQ(zone.zone().offsetAt(0), c.offset);
  }
}

TEST_F(LocalTimeZoneTest, FallsBackToUtcWithoutALocalTimeFile) {
  for (const char* localTime : {"missing", "d1/Garbage", "d1/Version4", "fifo", "d1"}) {
    SCOPED_TRACE(localTime);
    const std::string path = file(localTime);
    LocalTimeZone zone(std::nullopt, {.localTimeFile = path, .zoneDirectories = directories_});
    EXPECT_TRUE(zone.zone().isUtc());
  }
}

TEST_F(LocalTimeZoneTest, SettlesOnceOnFirstUse) {
  LocalTimeZone zone("Europe/Paris", sources());
  EXPECT_FALSE(zone.isSettled());
  EXPECT_EQ(zone.zone().offsetAt(0), 3600);
  EXPECT_TRUE(zone.isSettled());
  write("d1/Europe/Paris", fixedZone(-7200));
  EXPECT_EQ(zone.zone().offsetAt(0), 3600);
}

TEST_F(LocalTimeZoneTest, ReadsAtMostTenMebibytes) {
  // Bytes after the data block of a file without footer are ignored, so only the size differs.
  std::string atLimit = fixedZone(3600);
  atLimit.resize(static_cast<std::size_t>(kMaxZoneFileBytes), '\0');
  write("d1/AtLimit", atLimit);
  atLimit.push_back('\0');
  write("d1/OverLimit", atLimit);
  EXPECT_EQ(LocalTimeZone("AtLimit", sources()).zone().offsetAt(0), 3600);
  EXPECT_TRUE(LocalTimeZone("OverLimit", sources()).zone().isUtc());
}

// A name that brings the joined path to PATH_MAX - 1 bytes, the longest the system takes,
// is still found: the directory's own trailing "/" is not doubled.
TEST_F(LocalTimeZoneTest, JoinsWithOneSlashUpToThePathLimit) {
  const std::size_t longest = PATH_MAX - 1;
  std::string name = "Europe/Paris";
  name.insert(6, longest - directoryNames_[0].size() - name.size(), '/');
  ASSERT_EQ(directoryNames_[0].size() + name.size(), longest);
  EXPECT_EQ(LocalTimeZone(name, sources()).zone().offsetAt(0), 3600);
  name.insert(6, "/");
  EXPECT_TRUE(LocalTimeZone(name, sources()).zone().isUtc());
}

// The state letter of a process (R running, S sleeping, Z ended, ...).
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(in), {}};
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// A writer waiting for a reader on a FIFO that TZ names stays waiting: the FIFO is never
// opened, and a search by name goes on to the next directory.
TEST_F(LocalTimeZoneTest, LeavesAWriterWaitingOnAFifo) {
  const std::string fifo = file("d1/Fifo");
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) ::_exit(::open(fifo.c_str(), O_WRONLY) >= 0 ? 0 : 1);
  // Sleeping, the writer can only be in its open, waiting for a reader.
  for (int i = 0; i < 10000 && processState(writer) != 'S'; ++i) ::usleep(1000);
  EXPECT_EQ(processState(writer), 'S');

  EXPECT_TRUE(LocalTimeZone(fifo, sources()).zone().isUtc());
  EXPECT_EQ(LocalTimeZone("Fifo", sources()).zone().offsetAt(0), 7202);
  LocalTimeZone localTime(std::nullopt, {.localTimeFile = fifo, .zoneDirectories = directories_});
  EXPECT_TRUE(localTime.zone().isUtc());
  // An open for reading would have woken it.
  EXPECT_EQ(processState(writer), 'S');

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  int status = 0;
  EXPECT_EQ(::waitpid(writer, &status, 0), writer);
  if (reader >= 0) ::close(reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A terminal that TZ names is not opened, so it cannot become the controlling terminal of a
// session leader that has none.
TEST(LocalTimeZone, LeavesATerminalAlone) {
  constexpr int kNoTerminal = 77;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (::setsid() < 0 || master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname(master) == nullptr) {
      ::_exit(kNoTerminal);
    }
    const std::string terminal = ::ptsname(master);
    const bool utc = LocalTimeZone(terminal).zone().isUtc();
    const bool controlled = ::open("/dev/tty", O_RDONLY | O_NOCTTY) >= 0;
    ::_exit(utc && !controlled ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoTerminal) GTEST_SKIP() << "no pseudo-terminal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A valid zone that the memory allowed cannot hold gives UTC and exit status 0, like any zone
// that cannot be loaded, whether its bytes or the tables made from them are refused. The tool
// runs under address-space limits above the least it needs with a small zone.
TEST_F(LocalTimeZoneTest, AZoneThatMemoryCannotHoldGivesUtc) {
#ifdef PKGPEEK_UNDER_ASAN
  GTEST_SKIP() << "the address sanitizer cannot run under a limit on address space";
#endif
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  testkit::PackageBuilder package;
  package.header().addIntegers(pkgpeek::rpm::Tag::kBuildTime, testkit::DataType::kInt32,
                               {0});  // build time
  const std::string packagePath = file("p.rpm");
  ASSERT_TRUE(testkit::writeFile(packagePath, package.build()));

  // About a million transitions after 2106: all of them in the 64-bit block, 9 bytes each in
  // the file and 12 in the tables. At the build time, type 0 applies.
  testkit::TzifContent content;
  content.types = {{.utOffset = 3600}, {.utOffset = 7200}};
  const std::size_t count = static_cast<std::size_t>(kMaxZoneFileBytes - 65536) / 9;
  for (std::size_t i = 0; i < count; ++i) {
    content.transitions.push_back(
        {std::int64_t{1} << 32 | static_cast<std::int64_t>(i), static_cast<std::uint8_t>(i % 2)});
  }
  const std::string big = testkit::tzifBytes(content);
  write("big", big);
  write("small", fixedZone(3600));
  const std::size_t tableBytes = count * 12;

  const auto buildDate = [&](std::size_t addressSpace, const char* zone) {
    const auto result = testkit::runProcess(
        "/usr/bin/prlimit",
        {"prlimit", "--as=" + std::to_string(addressSpace), PKGPEEK_BINARY, packagePath},
        {"TZ=" + file(zone)});
    const std::size_t at = result.standardOutput.find("\"build_date\":\"");
    if (result.exitStatus != 0 || !result.standardError.empty() || at == std::string::npos) {
      return "exit " + std::to_string(result.exitStatus) + ": " + result.standardError;
    }
    const std::size_t start = at + 14;
    return result.standardOutput.substr(start, result.standardOutput.find('"', start) - start);
  };
  constexpr const char* kUtc = "1970-01-01T00:00:00Z";
  constexpr const char* kZone = "1970-01-01T01:00:00+01:00";
  std::size_t low = 1 << 20;
  std::size_t high = std::size_t{1} << 30;
  ASSERT_EQ(buildDate(high, "small"), kZone);
  while (high - low > (64 << 10)) {
    const std::size_t middle = low + (high - low) / 2;
    (buildDate(middle, "small") == kZone ? high : low) = middle;
  }
  const struct {
    const char* name;
    std::size_t room;
    const char* date;
  } cases[] = {
      {"no room for the file", 1 << 20, kUtc},
      {"room for the file, not for the tables", big.size() + (1 << 20), kUtc},
      {"room for both", big.size() + tableBytes + (8 << 20), kZone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildDate(high + c.room, "big"), c.date);
  }
}

TEST(FindTzValue, TakesTheFirstOccurrence) {
  const char* const twice[] = {"HOME=/root", "TZX=no", "TZ=first", "TZ=second", nullptr};
  const char* const empty[] = {"TZ=", nullptr};
  const char* const none[] = {"TZZ=1", "tz=2", "T=3", nullptr};
  EXPECT_EQ(findTzValue(twice), "first");
  EXPECT_EQ(findTzValue(empty), "");
  EXPECT_EQ(findTzValue(none), std::nullopt);
  EXPECT_EQ(findTzValue(nullptr), std::nullopt);
}

std::int64_t libcOffset(std::int64_t instant) {
  const std::time_t t = static_cast<std::time_t>(instant);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) ADD_FAILURE() << "localtime_r failed at " << instant;
  return local.tm_gmtoff;
}

bool startsWithTzifMagic(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::string_view(magic, 4) == "TZif";
}

// Every system zone file against the C library, at instants spread over the whole range of
// 32-bit seconds and on to 2100, where the footer rule takes over. The "right/" tree is
// skipped: its files carry leap-second records, which the C library applies to the clock and
// build dates do not.
TEST(SystemZones, AgreeWithTheCLibrary) {
  const fs::path root = "/usr/share/zoneinfo";
  const std::string noZones = "no system zone files in " + root.string() + " (package tzdata)";
  if (!fs::is_directory(root)) GTEST_SKIP() << noZones;
  std::vector<std::int64_t> instants;
  for (std::int64_t t = std::numeric_limits<std::int32_t>::min(); t < 4102444800; t += 4999999) {
    instants.push_back(t);
  }
  const std::optional<std::string> savedTz =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;

  int zones = 0;
  int transitions = 0;
  for (auto entry = fs::recursive_directory_iterator(root); entry != fs::end(entry); ++entry) {
    if (entry->is_directory() && entry->path().filename() == "right") {
      entry.disable_recursion_pending();
      continue;
    }
    if (!entry->is_regular_file() || !startsWithTzifMagic(entry->path())) continue;
    const std::string path = entry->path().string();
    SCOPED_TRACE(path);
    const auto zone = loadTimeZoneFile(path.c_str());
    ASSERT_TRUE(zone.ok()) << zone.error().text;
    ::setenv("TZ", (":" + path).c_str(), 1);
    ::tzset();
    ++zones;
    // Where the offset changes between two samples, the change is narrowed down to the
    // second and both sides of it are compared too.
    std::int64_t previous = instants.front();
    for (const std::int64_t instant : instants) {
      ASSERT_EQ(zone->offsetAt(instant), libcOffset(instant)) << "at " << instant;
      std::int64_t low = previous;
      std::int64_t high = instant;
      const std::int64_t lowOffset = libcOffset(low);
      if (lowOffset != libcOffset(high)) {
        while (high - low > 1) {
          const std::int64_t middle = low + (high - low) / 2;
          (libcOffset(middle) == lowOffset ? low : high) = middle;
        }
        ASSERT_EQ(zone->offsetAt(low), libcOffset(low)) << "at " << low;
        ASSERT_EQ(zone->offsetAt(high), libcOffset(high)) << "at " << high;
        ++transitions;
      }
      previous = instant;
    }
  }
  if (savedTz) {
    ::setenv("TZ", savedTz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  if (zones == 0) GTEST_SKIP() << noZones;
  EXPECT_GT(zones, 300);
  EXPECT_GT(transitions, 10000);
  std::printf("%d zone files, %d offset changes compared\n", zones, transitions);
}

// The "right/" zones carry leap-second records, and count their transition times in seconds
// that include leap seconds. Each is a valid zone, and away from transitions gives the offset
// of its counterpart without leap seconds up to its last transition, since its footer is
// empty.
TEST(SystemZones, RightZonesLoadAndAgreeWithTheirCounterparts) {
  const fs::path root = "/usr/share/zoneinfo";
  if (!fs::is_directory(root / "right")) GTEST_SKIP() << "no " << root / "right";
  std::vector<std::int64_t> instants;
  for (const std::int64_t year : {1975, 1990, 2010, 2024}) {
    for (const int month : {1, 7})
      instants.push_back(daysFromCivil(year, month, 15) * 86400 + 45296);
  }
  int zones = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root / "right")) {
    if (!entry.is_regular_file() || !startsWithTzifMagic(entry.path())) continue;
    const fs::path counterpart = root / fs::relative(entry.path(), root / "right");
    if (!fs::is_regular_file(counterpart)) continue;
    SCOPED_TRACE(entry.path().string());
    const auto right = loadTimeZoneFile(entry.path().c_str());
    const auto zone = loadTimeZoneFile(counterpart.c_str());
    ASSERT_TRUE(right.ok()) << right.error().text;
    ASSERT_TRUE(zone.ok()) << zone.error().text;
    for (const std::int64_t instant : instants) {
      EXPECT_EQ(right->offsetAt(instant), zone->offsetAt(instant)) << "at " << instant;
    }
    ++zones;
  }
  EXPECT_GT(zones, 300);
}

}  // namespace
}  // namespace pkgpeek
