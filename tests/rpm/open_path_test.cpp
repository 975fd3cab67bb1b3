// Opening by path: the system-error texts, special files, that the file is always closed,
// and reads of large parts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kit/files.h"
#include "kit/rpm_image_builder.h"
#include "pkgpeek/rpm/package.h"
#include "pkgpeek/rpm/reader.h"
#include "rpm/byte_source.h"

namespace {

namespace fs = std::filesystem;
using pkgpeek::rpm::openPackage;
using pkgpeek::rpm::Reader;
using pkgpeek::rpm::SignatureTag;
using pkgpeek::rpm::Tag;
using testkit::Bytes;

// A socket bound at path (which names no file yet), or -1.
int boundSocket(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class OpenPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/package_reader_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(testkit::writeFile(path, bytes));
    return path;
  }

  static Bytes validPackage() {
    testkit::PackageBuilder package;
    package.header().addString(Tag::kName, "name");
    return package.build();
  }

  static std::string outcomeOf(const std::string& path) {
    auto result = openPackage(path);
    return result ? std::string("opened") : result.error().text;
  }

  // The outcome of the open that reads ahead into a buffer of aheadSize bytes.
  static std::string outcomeReadAhead(const std::string& path, std::size_t aheadSize = 16384) {
    auto result = Reader({.readAheadBytes = aheadSize}).open(path);
    return result ? std::string("opened") : result.error().text;
  }

  static std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  }

  std::string dir_;
};

TEST_F(OpenPath, SystemErrorsNameOperationPathAndReason) {
  const std::string plain = file("plain", Bytes(10, 0));
  const std::string loop = dir_ + "/loop";
  fs::create_symlink(loop, loop);
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {dir_ + "/missing", "stat " + dir_ + "/missing: no such file or directory"},
      {plain + "/below", "stat " + plain + "/below: not a directory"},
      {loop, "stat " + loop + ": too many levels of symbolic links"},
      {dir_ + "/" + std::string(300, 'n'),
       "stat " + dir_ + "/" + std::string(300, 'n') + ": file name too long"},
      {dir_, "read " + dir_ + ": is a directory"},
      {dir_ + "/./", "read " + dir_ + "/./: is a directory"},
      {std::string("nul\0byte", 8), std::string("stat nul\0byte: invalid argument", 31)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcomeOf(c.path), c.expected);
  }
}

TEST_F(OpenPath, UnreadableFileFailsAtTheOpen) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may read any file, so the open cannot fail";
  const std::string path = file("secret", validPackage());
  ::chmod(path.c_str(), 0);
  EXPECT_EQ(outcomeOf(path), "open " + path + ": permission denied");
}

TEST_F(OpenPath, SocketFailsAtTheOpen) {
  const std::string path = dir_ + "/socket";
  const int fd = boundSocket(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(outcomeOf(path), "open " + path + ": no such device or address");
  ::close(fd);
}

TEST_F(OpenPath, FileIsClosedOnEveryWayOut) {
  const std::string good = file("good", validPackage());
  Bytes truncated = validPackage();
  truncated.resize(truncated.size() - 3);
  const std::string bad = file("bad", truncated);
  const std::size_t before = openDescriptors();
  for (const std::string& path : {good, bad, dir_, dir_ + "/missing"}) {
    SCOPED_TRACE(path);
    (void)openPackage(path);
    EXPECT_EQ(openDescriptors(), before);
  }
}

TEST_F(OpenPath, SymbolicLinksAreFollowed) {
  const std::string target = file("target", validPackage());
  fs::create_symlink(target, dir_ + "/link");
  auto result = openPackage(dir_ + "/link");
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(*result->header().entry(0)->strings().begin(), "name");
}

// True while the thread is blocked in read(2) on a pipe that holds nothing.
bool waitsOnEmptyPipe(pid_t thread, int fd) {
  std::FILE* file =
      std::fopen(("/proc/self/task/" + std::to_string(thread) + "/syscall").c_str(), "r");
  if (file == nullptr) return false;
  long call = -1;
  const bool inRead = std::fscanf(file, "%ld", &call) == 1 && call == SYS_read;
  std::fclose(file);
  int queued = -1;
  return inRead && ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
}

// A writer that opens the pipe and hands over the bytes in pieces, each only once the reader
// has taken the one before and waits for more, or stops when the reader has closed the pipe.
// So each of the reader's requests sees exactly one piece, without any timing.
void feedPipe(const std::string& path, const Bytes& bytes, std::size_t piece, pid_t reader) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t size = std::min(piece, bytes.size() - at);
    if (::write(fd, bytes.data() + at, size) != static_cast<ssize_t>(size)) break;
    if (at + size == bytes.size()) break;
    pollfd readerGone{fd, 0, 0};  // POLLERR once the reader has closed its end
    while (::poll(&readerGone, 1, 0) == 0 && !waitsOnEmptyPipe(reader, fd)) {
      std::this_thread::yield();
    }
    if (readerGone.revents != 0) break;
  }
  ::close(fd);
}

TEST_F(OpenPath, NamedPipeWaitsForItsWriterAndTakesWhatEachRequestGets) {
  const Bytes package = validPackage();
  const struct {
    const char* name;
    std::size_t piece;
    std::string expected;
  } cases[] = {
      {"all at once", package.size(), "opened"},
      {"in pieces of 50 bytes", 50, "RPM lead section is incorrect length"},
      {"the lead, then the rest", 96, "opened"},
      {"the lead and 10 bytes, then the rest", 106,
       "RPM header section is incorrect length (v3.0)"},
  };
  // The writer outlives a reader that gives up early: let its writes fail instead of killing us.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/pipe";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Read ahead or not, a named pipe is read one request per part.
    for (const bool ahead : {false, true}) {
      SCOPED_TRACE(ahead ? "read ahead" : "plain");
      std::thread writer(feedPipe, path, package, c.piece, ::gettid());
      EXPECT_EQ(ahead ? outcomeReadAhead(path) : outcomeOf(path), c.expected);
      writer.join();
    }
    fs::remove(path);
  }
  std::signal(SIGPIPE, previous);
}

// What /proc tells of the system call that the thread is inside: its number and arguments, or
// "running"; empty when it cannot be read.
std::string systemCallText(pid_t thread) {
  const std::string path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[128];
  const ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
}

bool inSystemCall(pid_t thread, long call) {
  const std::string text = systemCallText(thread);
  char* end = nullptr;
  const long current = std::strtol(text.c_str(), &end, 10);
  return end != text.c_str() && current == call;
}

// Lets the first interrupted call be made again and ends the open at the second.
struct SecondInterruptionStops final : pkgpeek::rpm::Interruption {
  bool stopsOpen() override { return ++asked == 2; }
  std::atomic<int> asked{0};
};

void ignoreSignal(int) {}

TEST_F(OpenPath, AnInterruptionEndsTheWaitsOfANamedPipeAtASignal) {
  if (systemCallText(::gettid()).empty()) {
    GTEST_SKIP() << "/proc/self/task/<thread>/syscall cannot be read: nothing tells the wait";
  }
  // A handler that lets calls fail with EINTR instead of restarting them, as Python's does.
  struct sigaction quiet {};
  quiet.sa_handler = ignoreSignal;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);
  const struct {
    const char* name;
    bool silentWriter;  // the test holds the write end, so that the open goes on to a read
    long waitingCall;
    const char* operation;
  } cases[] = {
      {"for a writer", false, SYS_openat, "open"},
      {"for the bytes of a silent writer", true, SYS_read, "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/pipe";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int writeEnd = c.silentWriter ? ::open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
    SecondInterruptionStops interruption;
    std::atomic<bool> done{false};
    // Each signal is sent while the opener waits in the call, and the next only once the
    // interruption has been asked: so every signal interrupts the wait, without timing.
    std::thread signaller([&, opener = ::pthread_self(), thread = ::gettid()] {
      int seen = 0;
      while (!done) {
        if (!inSystemCall(thread, c.waitingCall)) {
          std::this_thread::yield();
          continue;
        }
        ::pthread_kill(opener, SIGUSR1);
        while (!done && interruption.asked == seen) std::this_thread::yield();
        seen = interruption.asked;
      }
    });
    auto result = Reader().open(path, interruption);
    done = true;
    signaller.join();
    if (writeEnd >= 0) ::close(writeEnd);
    fs::remove(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, pkgpeek::rpm::ErrorKind::kSystem);
    EXPECT_EQ(result.error().systemError, EINTR);
    EXPECT_EQ(result.error().text,
              std::string(c.operation) + " " + path + ": interrupted system call");
    EXPECT_EQ(interruption.asked, 2);
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

// A file's size, when given, only lets large requests have their pages backed in advance;
// what each request delivers stays the same.
Bytes patterned(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return bytes;
}

// Requests below and above the size from which buffers are backed in advance, the third
// running past the end of a file of 100,000 bytes, each into a buffer starting off a page
// boundary: each delivers what one read(2) of it would, and writes nothing outside it.
void expectPlainReads(pkgpeek::rpm::ByteSource& source, const Bytes& content) {
  const std::size_t requests[] = {96, 40000, 70000, 16384, 10};
  const std::size_t expected[] = {96, 40000, 59904, 0, 0};
  std::size_t position = 0;
  for (std::size_t r = 0; r < std::size(requests); ++r) {
    std::vector<std::uint8_t> buffer(requests[r] + 2, 0xEE);
    const pkgpeek::rpm::ReadOutcome outcome = source.read(buffer.data() + 1, requests[r]);
    EXPECT_EQ(outcome.error, 0);
    ASSERT_EQ(outcome.bytes, expected[r]) << "request " << r;
    EXPECT_EQ(buffer.front(), 0xEE);
    EXPECT_EQ(buffer.back(), 0xEE);
    EXPECT_TRUE(std::equal(buffer.begin() + 1, buffer.begin() + 1 + expected[r],
                           content.begin() + static_cast<std::ptrdiff_t>(position)))
        << "request " << r;
    position += expected[r];
  }
}

TEST_F(OpenPath, RequestsDeliverTheSameBytesWhateverSizeIsGiven) {
  const Bytes content = patterned(100000);
  const std::string path = file("data", content);
  // No size, the true size, one too small (the last large request is then not backed in
  // advance) and one too large.
  for (const std::uint64_t given : {0ULL, 100000ULL, 50000ULL, 1000000ULL}) {
    SCOPED_TRACE("size given " + std::to_string(given));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pkgpeek::rpm::FileDescriptorSource source(fd, given);
    expectPlainReads(source, content);
    ::close(fd);
  }
}

// Read ahead through buffers of every relevant size (one byte; less than a request; between
// requests; more than the whole file), requests deliver what plain reads would.
TEST_F(OpenPath, ReadAheadRequestsDeliverWhatPlainReadsWould) {
  const Bytes content = patterned(100000);
  const std::string path = file("data", content);
  for (const std::size_t aheadSize : {1, 50, 4096, 50000, 200000}) {
    SCOPED_TRACE("read ahead " + std::to_string(aheadSize));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> ahead(aheadSize);
    pkgpeek::rpm::ReadAheadSource source(fd, content.size(), ahead);
    ASSERT_TRUE(source.start());
    expectPlainReads(source, content);
    ::close(fd);
  }
}

// The first read must deliver what the status promised: a file cut or grown since its status
// was taken, or a size of 0 as files of /proc give, is to be read again in plain requests.
TEST_F(OpenPath, ReadAheadStartsOnlyWhenTheFirstReadKeepsTheStatussPromise) {
  const std::string path = file("data", patterned(1000));
  const struct {
    std::uint64_t statusSize;
    std::size_t aheadSize;
    bool starts;
  } cases[] = {
      {1000, 4096, true},   // the whole file, and its end seen
      {1000, 100, true},    // the buffer full, the file goes on
      {5000, 100, true},    // the same: the buffer does not reach the change
      {2000, 4096, false},  // cut after its status was taken
      {500, 4096, false},   // grown since
      {0, 4096, false},     // no size, but bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.statusSize) + " by the status, read ahead " +
                 std::to_string(c.aheadSize));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> ahead(c.aheadSize);
    pkgpeek::rpm::ReadAheadSource source(fd, c.statusSize, ahead);
    EXPECT_EQ(source.start(), c.starts);
    ::close(fd);
  }
}

// A package whose header section holds `strings` strings of 99 bytes and their NULs.
testkit::PackageBuilder bigHeader(std::size_t strings) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < strings; ++i) {
    texts.push_back(std::to_string(i) + std::string(99 - std::to_string(i).size(), 'x'));
  }
  testkit::PackageBuilder package;
  package.header()
      .addString(Tag::kName, "big")
      .addStrings(Tag::kBaseNames, pkgpeek::rpm::DataType::kStringArray, texts);
  return package;
}

TEST_F(OpenPath, LargeHeaderOpensByPathWithEveryByte) {
  const std::string path = file("big.rpm", bigHeader(12000).build());
  auto view = pkgpeek::rpm::openPackage(path);
  ASSERT_TRUE(view) << view.error().text;
  const auto names = view->header().findFirst(Tag::kBaseNames);
  ASSERT_TRUE(names);
  std::size_t seen = 0;
  for (std::string_view text : names->strings()) {
    ASSERT_EQ(text, std::to_string(seen) + std::string(99 - std::to_string(seen).size(), 'x'));
    ++seen;
  }
  EXPECT_EQ(seen, 12000u);
}

TEST_F(OpenPath, LargeHeaderCutShortFailsByPath) {
  Bytes image = bigHeader(12000).build();
  image.resize(image.size() / 2);
  EXPECT_EQ(pkgpeek::rpm::openPackage(file("short.rpm", image)).error().text,
            "header value store is incorrect length (v3.0)");
}

// A package with an entry in each header structure, and a payload after them.
Bytes smallPackageWithPayload() {
  testkit::PackageBuilder package;
  package.signature().addBytes(SignatureTag::kHeaderSignatures, pkgpeek::rpm::DataType::kBin,
                               Bytes(5, 0xAA));
  package.header()
      .addString(Tag::kName, "name")
      .addIntegers(Tag::kSize, pkgpeek::rpm::DataType::kInt32, {1});
  return package.payload(Bytes(20, 1)).build();
}

// Bytes in memory open exactly as a regular file of them does, at every length: each
// request takes what is left.
TEST_F(OpenPath, BytesInMemoryOpenAsAFileOfThemWouldAtEveryLength) {
  const Bytes whole = smallPackageWithPayload();
  for (std::size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    const Bytes image(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    const std::string path = file("cut.rpm", image);
    auto fromMemory = openPackage(std::span<const std::uint8_t>(image), path);
    EXPECT_EQ(fromMemory ? std::string("opened") : fromMemory.error().text, outcomeOf(path));
  }
}

}  // namespace

// Opening relative to a directory, refusing what is not a regular file: every outcome is
// openPackage's for the same file, but nothing that is not a regular file once open is read,
// and a named pipe is not waited for.
class OpenAt : public OpenPath {
 protected:
  void SetUp() override {
    OpenPath::SetUp();
    dirFd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd_, 0);
  }
  void TearDown() override {
    ::close(dirFd_);
    OpenPath::TearDown();
  }

  // The outcome's text, kind and errno in one string.
  std::string outcomeAt(const std::string& name) const {
    return describe(refusing().openAt(dirFd_, name, dir_ + "/" + name));
  }
  static Reader refusing() { return Reader({.refuseNonRegular = true}); }
  static std::string describe(
      const pkgpeek::Result<pkgpeek::rpm::Package, pkgpeek::rpm::Error>& result) {
    if (!result) {
      return result.error().text + " (kind " +
             std::to_string(static_cast<int>(result.error().kind)) + ", errno " +
             std::to_string(result.error().systemError) + ")";
    }
    // Every entry of both structures, with its strings or its stored bytes.
    std::string entries;
    for (const auto* structure : {&result->signature(), &result->header()}) {
      for (pkgpeek::rpm::IndexEntry entry : *structure) {
        entries.append(std::to_string(static_cast<std::uint32_t>(entry.tag()))).append(":");
        for (std::string_view text : entry.strings()) entries.append(text).append(";");
        for (std::uint8_t byte : entry.bytes()) entries.append(std::to_string(byte)).append(",");
        entries.append(" ");
      }
    }
    return "opened " + std::to_string(result->header().entryCount()) + ": " + entries;
  }

  int dirFd_ = -1;
};

TEST_F(OpenAt, GivesOpenPackagesOutcomeForTheSameFile) {
  file("good.rpm", validPackage());
  Bytes truncated = validPackage();
  truncated.resize(truncated.size() - 3);
  file("truncated.rpm", truncated);
  file("plain", Bytes(10, 0));
  fs::create_symlink("good.rpm", dir_ + "/link.rpm");
  fs::create_symlink("loop", dir_ + "/loop");
  const std::string socketPath = dir_ + "/socket";
  const int socketFd = boundSocket(socketPath);
  ASSERT_GE(socketFd, 0);
  const std::string names[] = {
      "good.rpm", "truncated.rpm",       "link.rpm", "missing", "plain/below",
      "loop",     std::string(300, 'n'), "socket"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcomeAt(name), describe(openPackage(dir_ + "/" + name)));
  }
  ::close(socketFd);
  EXPECT_EQ(describe(refusing().openAt(dirFd_, std::string("nul\0byte", 8), "shown")),
            "stat shown: invalid argument (kind 0, errno 22)");
}

TEST_F(OpenAt, RefusesWhatIsNotARegularFileWithoutWaiting) {
  ::alarm(60);  // a named pipe waited for would end the test here instead of hanging it
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.rpm").c_str(), 0600), 0);
  fs::create_directory(dir_ + "/directory.rpm");
  for (const char* name : {"fifo.rpm", "directory.rpm"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcomeAt(name),
              "open " + dir_ + "/" + name + ": not a regular file (kind 5, errno 0)");
  }
  EXPECT_EQ(refusing().openAt(AT_FDCWD, "/dev/null", "null").error().text,
            "open null: not a regular file");
  ::alarm(0);
}

TEST_F(OpenAt, FileIsClosedOnEveryWayOut) {
  file("good.rpm", validPackage());
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.rpm").c_str(), 0600), 0);
  const std::size_t before = openDescriptors();
  for (const char* name : {"good.rpm", "fifo.rpm", ".", "missing"}) {
    SCOPED_TRACE(name);
    (void)refusing().openAt(dirFd_, name, name);
    EXPECT_EQ(openDescriptors(), before);
  }
}

namespace {

// Grants up to a budget, and keeps count of what it granted and got back.
class CountingGate final : public pkgpeek::rpm::MemoryGate {
 public:
  explicit CountingGate(std::size_t budget) : budget_(budget) {}
  bool acquire(std::size_t bytes) override {
    if (held > budget_ || bytes > budget_ - held) return false;
    held += bytes;
    granted.push_back(bytes);
    return true;
  }
  void release(std::size_t bytes) override { held -= bytes; }

  std::size_t held = 0;
  std::vector<std::size_t> granted;

 private:
  std::size_t budget_;
};

TEST_F(OpenPath, AMemoryGateIsAskedForEveryBufferAndGetsEveryByteBack) {
  // Header structures: a signature of one entry over a store of 4 bytes, a header of two
  // entries over 11 bytes. Each store's buffer has room for its NUL-count table and keeps the
  // structure's 16-byte header record.
  testkit::PackageBuilder builder;
  builder.signature().addIntegers(SignatureTag::kSize, testkit::DataType::kInt32, {1});
  builder.header().addString(Tag::kName, "name").addString(Tag::kVersion, "1.0");
  const std::string path = file("gated.rpm", builder.build());
  {
    CountingGate gate(1 << 20);
    {
      auto package = Reader({.gate = &gate}).open(path);
      ASSERT_TRUE(package.ok()) << package.error().text;
      EXPECT_EQ(gate.granted, (std::vector<std::size_t>{16, 32, 32, 40}));
      EXPECT_EQ(gate.held, 120u);
      auto moved = std::move(*package);
      EXPECT_EQ(gate.held, 120u);
    }
    EXPECT_EQ(gate.held, 0u);
  }
  // A refused buffer ends the open as memory that cannot be had, before its read; what was
  // granted before it comes back.
  for (const std::size_t budget : {0, 16, 79, 119}) {
    SCOPED_TRACE(budget);
    CountingGate gate(budget);
    const auto refused = Reader({.gate = &gate}).open(path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, pkgpeek::rpm::ErrorKind::kOutOfMemory);
    EXPECT_EQ(refused.error().text, "read " + path + ": cannot allocate memory (v3.0)");
    EXPECT_EQ(gate.held, 0u);
  }
}

}  // namespace

// Reading ahead changes the calls made, never the outcome.
class ReadAhead : public OpenAt {
 protected:
  // The outcomes of both opens that read ahead through aheadSize bytes, where they agree.
  std::string outcomesAhead(const std::string& name, std::size_t aheadSize) const {
    const std::string path = dir_ + "/" + name;
    const std::string byPath = describe(Reader({.readAheadBytes = aheadSize}).open(path));
    const std::string atDirectory = describe(
        Reader({.readAheadBytes = aheadSize, .refuseNonRegular = true}).openAt(dirFd_, name, path));
    return byPath == atDirectory ? byPath : byPath + " | at the directory: " + atDirectory;
  }
};

// Every cut of a package, read ahead through buffers smaller than a part, than the lead, just
// past it, and larger than the file, opens as without reading ahead; so does every cut of a
// header section larger than the usual 16 KiB of read-ahead.
TEST_F(ReadAhead, EveryCutOfAPackageOpensAsWithout) {
  const Bytes smallImage = smallPackageWithPayload();
  const Bytes largeImage = bigHeader(220).payload(Bytes(100, 2)).build();
  ASSERT_GT(largeImage.size(), 16384u + 4096u);
  const struct {
    const char* name;
    const Bytes& image;
    std::size_t step;  // between the lengths tried, besides the last 40
  } packages[] = {{"small", smallImage, 1}, {"large header", largeImage, 499}};
  for (const auto& package : packages) {
    for (std::size_t length = 0; length <= package.image.size();
         length += length + 40 >= package.image.size() ? 1 : package.step) {
      SCOPED_TRACE(std::string(package.name) + " cut to " + std::to_string(length));
      file("cut.rpm", Bytes(package.image.begin(),
                            package.image.begin() + static_cast<std::ptrdiff_t>(length)));
      const std::string plain = describe(openPackage(dir_ + "/cut.rpm"));
      for (const std::size_t aheadSize : {1, 50, 96, 113, 16384}) {
        SCOPED_TRACE("read ahead " + std::to_string(aheadSize));
        ASSERT_EQ(outcomesAhead("cut.rpm", aheadSize), plain);
      }
    }
  }
}

// The open that reads ahead fails with the texts, kinds and errno values of the open without.
TEST_F(ReadAhead, FailsAsWithout) {
  file("plain", Bytes(10, 0));
  file("empty", Bytes());
  fs::create_symlink("loop", dir_ + "/loop");
  fs::create_symlink("missing", dir_ + "/dangling");
  fs::create_directory(dir_ + "/directory");
  const std::string socketPath = dir_ + "/socket";
  const int socketFd = boundSocket(socketPath);
  ASSERT_GE(socketFd, 0);
  const std::size_t ahead = 16384;
  const std::string relative[] = {"missing", "plain/below", "loop",   "dangling",
                                  "plain",   "empty",       "socket", std::string(300, 'n')};
  for (const std::string& name : relative) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcomesAhead(name, ahead), describe(openPackage(dir_ + "/" + name)));
  }
  // By path only: a directory and a device are read (and fail) as pkgpeek reads them, and a
  // file of /proc, regular but of size 0, is read one request per part.
  const std::string absolute[] = {dir_ + "/directory", "/dev/null", "/proc/self/status",
                                  std::string("nul\0byte", 8)};
  for (const std::string& path : absolute) {
    SCOPED_TRACE(path);
    EXPECT_EQ(describe(Reader({.readAheadBytes = ahead}).open(path)), describe(openPackage(path)));
  }
  ::close(socketFd);
}

TEST_F(ReadAhead, FileIsClosedOnEveryWayOut) {
  file("good.rpm", validPackage());
  Bytes truncated = validPackage();
  truncated.resize(truncated.size() - 3);
  file("bad.rpm", truncated);
  const std::size_t before = openDescriptors();
  for (const char* name : {"good.rpm", "bad.rpm", ".", "missing"}) {
    SCOPED_TRACE(name);
    (void)outcomesAhead(name, 64);
    EXPECT_EQ(openDescriptors(), before);
  }
}

namespace {

// A package whose header section's store is `bytes` bytes, all 0x00 or all 'x', with one
// STRING_ARRAY entry of `count` strings over all of it: NUL bytes give a valid entry, 'x'
// bytes an entry with no NUL anywhere.
Bytes filledStore(std::size_t bytes, std::uint8_t fill, std::uint32_t count) {
  testkit::PackageBuilder package;
  const std::uint32_t offset = package.header().appendStore(Bytes(bytes, fill));
  package.header().addRecord(Tag::kBaseNames, 8, offset, count);
  return package.build();
}

}  // namespace

// A Reader that keeps freed buffers reads later packages into the memory of earlier ones:
// every outcome is the one without keeping, whatever the memory held before (a store of NUL
// bytes before one that has none, larger before smaller, a failed open in between), and a
// Package still alive never lends its memory.
TEST_F(ReadAhead, KeptBuffersChangeNoOutcome) {
  const std::string nuls = file("nuls.rpm", filledStore(std::size_t{3} << 20, 0, 1000));
  const std::string unended = file("unended.rpm", filledStore(std::size_t{5} << 19, 'x', 1));
  const std::string large = file("large.rpm", bigHeader(30000).build());
  Bytes cut = bigHeader(26000).build();
  cut.resize(cut.size() - 100);
  const std::string shortened = file("short.rpm", cut);
  const std::string smaller = file("smaller.rpm", bigHeader(22000).build());
  const std::vector<std::string> order = {unended,   nuls,    unended, large,
                                          shortened, smaller, nuls,    large};

  const auto outcomes = [&](std::size_t kept) {
    std::vector<std::string> seen;
    std::string heldBefore;
    std::string heldAfter;
    Reader reader({.readAheadBytes = 16384, .keepFreedBytes = kept});
    const auto held = reader.open(large);
    heldBefore = describe(held);
    for (const std::string& path : order) seen.push_back(describe(reader.open(path)));
    heldAfter = describe(held);
    EXPECT_EQ(heldAfter, heldBefore);
    return seen;
  };
  const std::vector<std::string> fresh = outcomes(0);
  EXPECT_EQ(fresh[2].rfind("string value for index 1 is out of range", 0), 0u) << fresh[2];
  const std::vector<std::string> reused = outcomes(std::size_t{16} << 20);
  ASSERT_EQ(reused.size(), fresh.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(reused[i], fresh[i]) << order[i];
}

// Packages are independent of their Reader: one freed on another thread, or after its Reader
// is gone, gives its large buffers back safely (to the Reader that keeps them, while it lives),
// and what a Reader then hands out again leaves every outcome as it was.
TEST_F(ReadAhead, PackagesOutliveTheirReaderAndMoveBetweenThreads) {
  const std::string large = file("large.rpm", bigHeader(30000).build());
  const std::string smaller = file("smaller.rpm", bigHeader(22000).build());
  const std::string expected = describe(openPackage(smaller));
  const std::size_t kept = std::size_t{16} << 20;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto reader = std::make_unique<Reader>(pkgpeek::rpm::ReaderOptions{.keepFreedBytes = kept});
    auto first = reader->open(large);
    ASSERT_TRUE(first.ok());
    if (round == 0) {
      // Freed on another thread while the Reader is in use here.
      std::thread([package = std::move(*first)]() mutable {
        const auto freed = std::move(package);
      }).join();
      EXPECT_EQ(describe(reader->open(smaller)), expected);
    } else {
      // Freed after the Reader is gone, here or on another thread.
      reader.reset();
      if (round == 1) {
        first = pkgpeek::rpm::Error{};
      } else {
        std::thread([package = std::move(*first)]() mutable {
          const auto freed = std::move(package);
        }).join();
      }
    }
  }
}
