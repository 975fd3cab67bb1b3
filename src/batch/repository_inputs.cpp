// The packages of a repository as inputs: its index read, checked and streamed.
#include "batch/repository_inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "base/system_error_text.h"
#include "digest/digest.h"
#include "pkgpeek/remote.h"
#include "repo/index.h"

namespace pkgpeek::batch {
namespace {

// A descriptor closed with its owner.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

Result<OwnedFd> openForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure{systemErrorText("open", path, errno)};
  OwnedFd owned(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return Failure{systemErrorText("stat", path, errno)};
  if (!S_ISREG(status.st_mode)) return Failure{path + " is not a regular file"};
  return owned;
}

// repomd.xml read whole, from a file or a server, refused beyond repo::kMaxRepomdBytes.
struct BoundedBytes final : IndexSink {
  std::vector<std::uint8_t> bytes;
  bool take(std::span<const std::uint8_t> piece) override {
    if (bytes.size() + piece.size() > repo::kMaxRepomdBytes) return false;
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return true;
  }
  std::uint64_t limit() const override { return repo::kMaxRepomdBytes; }
  std::string_view refusal() const override { return "repomd.xml is larger than 16 MiB"; }
};

Result<void> readLocalFile(const std::string& path, IndexSink& sink) {
  Result<OwnedFd> file = openForReading(path);
  if (!file) return file.error();
  std::vector<std::uint8_t> buffer(repo::kPieceBytes);
  for (;;) {
    const ssize_t got = ::read(file->get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Failure{systemErrorText("read", path, errno)};
    if (got == 0) return {};
    if (!sink.take({buffer.data(), static_cast<std::size_t>(got)})) {
      return Failure{"read " + path + ": " + std::string(sink.refusal())};
    }
  }
}

// An unlinked temporary file for a primary fetched from a server.
Result<OwnedFd> temporaryFile() {
  const char* directory = std::getenv("TMPDIR");
  std::string where = directory != nullptr && *directory != '\0' ? directory : "/tmp";
  int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without O_TMPFILE: a named file, unlinked at once.
    std::string name = where + "/pkgpeek-primary-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return Failure{systemErrorText("open", "a temporary file in " + where, errno)};
  return OwnedFd(fd);
}

// Writes what arrives to the spool and hashes it on the way, up to the size repomd.xml gives
// for the primary and never past kMaxPrimaryBytes: a piece that would go past is refused whole.
struct Spool final : IndexSink {
  Spool(int spoolFd, digest::Algorithm algorithm, std::optional<std::uint64_t> declared)
      : fd(spoolFd),
        hasher(algorithm),
        most(std::min(declared.value_or(kMaxPrimaryBytes), kMaxPrimaryBytes)),
        reason(most < kMaxPrimaryBytes ? "the primary file is larger than the " +
                                             std::to_string(most) + " bytes repomd.xml gives"
                                       : "the primary file is larger than 1 GiB") {}
  bool take(std::span<const std::uint8_t> piece) override {
    if (piece.size() > most - spooled) return false;
    spooled += piece.size();
    hasher.update(piece);
    while (!piece.empty()) {
      const ssize_t written = ::write(fd, piece.data(), piece.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) {
        reason = "write the temporary file: " + reasonText(errno);
        return false;
      }
      piece = piece.subspan(static_cast<std::size_t>(written));
    }
    return true;
  }
  std::uint64_t limit() const override { return most; }
  std::string_view refusal() const override { return reason; }
  int fd;
  digest::Hasher hasher;
  std::uint64_t most;
  std::uint64_t spooled = 0;
  std::string reason;  // why take() refused
};

// The repository's location without the separators at its end ("/" stays itself).
std::string rootOf(std::string_view location) {
  while (location.size() > 1 && location.ends_with('/')) location.remove_suffix(1);
  return std::string(location);
}

}  // namespace

struct RepositoryListing::State {
  RepositorySource source;
  ListingHook& hook;
  std::string root;
  std::string shownLocation;  // without user and password
  bool remote = false;
  bool started = false;
  bool ended = false;
  OwnedFd primaryFd;
  std::unique_ptr<repo::PrimaryReader> reader;

  State(const RepositorySource& given, ListingHook& listingHook)
      : source(given),
        hook(listingHook),
        root(rootOf(given.location)),
        shownLocation(remote::urlForDisplay(given.location)),
        remote(remote::isRemoteUrl(given.location)) {}

  Input failure(std::string path, const std::string& text) {
    ended = true;
    return Input{std::move(path), SystemError{0, std::string(kRepositoryFailurePrefix) + text}};
  }

  // repomd.xml, the primary file fetched or opened and checked, and its reader.
  Result<void> openIndex() {
    BoundedBytes repomd;
    const std::string repomdLocation = root + "/repodata/repomd.xml";
    Result<void> read = remote ? fetchIndexFile(repomdLocation, repomd, source.timeoutSeconds)
                               : readLocalFile(repomdLocation, repomd);
    if (!read) return read.error();
    Result<repo::PrimaryFile> primary = repo::readRepomd(repomd.bytes);
    if (!primary) return primary.error();
    Result<digest::Algorithm> algorithm = repo::primaryAlgorithm(*primary);
    if (!algorithm) return algorithm.error();
    repo::PackageEntry where;
    where.href = primary->href;
    where.base = primary->base;
    const std::string location = repo::packageLocation(root, where);
    std::string computed;
    if (remote::isRemoteUrl(location)) {
      Result<OwnedFd> spool = temporaryFile();
      if (!spool) return spool.error();
      primaryFd = std::move(*spool);
      Spool sink(primaryFd.get(), *algorithm, primary->size);
      Result<void> fetched = fetchIndexFile(location, sink, source.timeoutSeconds);
      if (!fetched) return fetched.error();
      computed = sink.hasher.finishHex();
    } else {
      if (remote || (primary->base.empty() && !repo::staysInside(primary->href))) {
        return Failure{"repomd.xml: the primary file's location " + primary->href +
                       " is outside the repository"};
      }
      Result<OwnedFd> file = openForReading(location);
      if (!file) return file.error();
      primaryFd = std::move(*file);
      Result<std::string> hashed = repo::checksumOf(primaryFd.get(), *algorithm);
      if (!hashed) return hashed.error();
      computed = std::move(*hashed);
    }
    if (Result<void> matches = repo::checkPrimary(*primary, computed); !matches) {
      return matches.error();
    }
    if (::lseek(primaryFd.get(), 0, SEEK_SET) != 0) {
      return Failure{systemErrorText("read", location, errno)};
    }
    Result<std::unique_ptr<repo::PrimaryReader>> opened =
        repo::PrimaryReader::open(primaryFd.get());
    if (!opened) return opened.error();
    reader = std::move(*opened);
    return {};
  }

  std::optional<Input> next() {
    if (ended) return std::nullopt;
    if (!started) {
      started = true;
      hook.beforeWaiting();
      if (Result<void> opened = openIndex(); !opened) {
        return failure(shownLocation, opened.error().text);
      }
    }
    Result<std::optional<repo::PackageEntry>> entry = reader->next();
    if (!entry) return failure(shownLocation, entry.error().text);
    if (!*entry) {
      ended = true;
      return std::nullopt;
    }
    std::string location = repo::packageLocation(root, **entry);
    const bool isUrl = remote::isRemoteUrl(location);
    // A local repository's packages are read under its directory (or where its xml:base
    // says); a remote one's are never read from local files.
    if (isUrl ? false : remote || ((*entry)->base.empty() && !repo::staysInside((*entry)->href))) {
      Input outside =
          failure(location, "the location " + (*entry)->href + " is outside the repository");
      ended = false;
      return outside;
    }
    Input input{std::move(location), std::nullopt};
    if ((*entry)->headerRange) {
      input.headerBytes = repo::headerFetchBytes(*(*entry)->headerRange);
    }
    input.repositoryEntry = std::make_shared<const repo::PackageEntry>(std::move(**entry));
    return input;
  }
};

RepositoryListing::RepositoryListing(const RepositorySource& source, ListingHook& hook)
    : state_(std::make_unique<State>(source, hook)) {}

RepositoryListing::~RepositoryListing() = default;

std::optional<Input> RepositoryListing::next() {
  return state_->next();
}

}  // namespace pkgpeek::batch
