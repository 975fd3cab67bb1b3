// The packages of a repository as inputs: its index read, checked and streamed.
#include "batch/repository_inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "base/system_error_text.h"
#include "digest/digest.h"
#include "pkgpeek/remote.h"
#include "repo/index.h"
#include "repo/inside.h"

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

// The file at relative inside the repository's directory (repo/inside.h), shown as path:
// opened without waiting (a named pipe would hold a plain open) and refused unless regular.
Result<OwnedFd> openForReading(int rootFd, const std::string& relative, const std::string& path) {
  const int fd = repo::openInside(rootFd, relative, O_RDONLY | O_NONBLOCK);
  if (fd == -EXDEV) return Failure{path + " leads outside the repository"};
  if (fd < 0) return Failure{systemErrorText("open", path, -fd)};
  OwnedFd owned(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return Failure{systemErrorText("stat", path, errno)};
  if (!S_ISREG(status.st_mode)) return Failure{path + " is not a regular file"};
  // The reads are to be plain ones: O_NONBLOCK, the one flag F_SETFL changes that the open
  // set, is cleared.
  if (::fcntl(fd, F_SETFL, 0) != 0) return Failure{systemErrorText("open", path, errno)};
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

Result<void> readLocalFile(int rootFd, const std::string& relative, const std::string& path,
                           IndexSink& sink) {
  Result<OwnedFd> file = openForReading(rootFd, relative, path);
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

// A local xml:base as a path: a file:// URL's path, or the base itself.
std::string_view basePath(std::string_view base) {
  constexpr std::string_view kFileScheme = "file://";
  if (base.size() > kFileScheme.size() && base.starts_with(kFileScheme) &&
      base[kFileScheme.size()] == '/') {
    base.remove_prefix(kFileScheme.size());
  }
  return base;
}

// The path of a directory with its symbolic links resolved.
Result<std::string> realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return Failure{systemErrorText("open", path, errno)};
  }
  return std::string(resolved);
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
  // A local repository's directory, every file of it opened inside; its path with links
  // resolved, once an xml:base asks; and the directory of the last package handed out.
  std::shared_ptr<const DirectoryHandle> rootHandle;
  std::optional<std::string> realRoot;
  std::string lastBase;
  std::string lastBasePrefix;
  std::string lastParent;
  std::shared_ptr<const DirectoryHandle> lastParentHandle;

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

  // Where a local repository's file lies relative to its directory: href under it, or under
  // xml:base when that names the directory or one in it, as a path or a file:// URL
  // (createrepo_c's --baseurl writes what it is given). what names the file in the failure.
  Result<std::string> relativePath(const std::string& base, const std::string& href,
                                   const std::string& what) {
    if (!repo::staysInside(href)) {
      return Failure{what + " " + href + " is outside the repository"};
    }
    if (base.empty()) return href;
    if (base != lastBase) {
      const std::string path(basePath(base));
      const Failure outside{what + "'s xml:base " + base + " is outside the repository"};
      if (!path.starts_with('/')) return outside;
      if (!realRoot) {
        Result<std::string> resolved = realPath(root);
        if (!resolved) return resolved.error();
        realRoot = std::move(*resolved);
      }
      Result<std::string> resolved = realPath(path);
      if (!resolved) return resolved.error();
      const std::string& top = *realRoot;
      const bool under =
          resolved->starts_with(top) &&
          (resolved->size() == top.size() || top.ends_with('/') || (*resolved)[top.size()] == '/');
      if (!under) return outside;
      const std::size_t first = resolved->find_first_not_of('/', top.size());
      lastBasePrefix = first == std::string::npos ? std::string() : resolved->substr(first);
      lastBase = base;
    }
    return lastBasePrefix.empty() ? href : lastBasePrefix + "/" + href;
  }

  // Hands the package at relative to the reader in its directory, opened inside the
  // repository's, so that it is read there and refused without waiting unless it is regular;
  // a directory that cannot be opened is the package's failure, as the reader would tell it.
  // False when the path leads out of the repository.
  bool placeInside(Input& input, const std::string& relative) {
    const std::size_t slash = relative.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : relative.substr(0, slash);
    if (!lastParentHandle || parent != lastParent) {
      lastParentHandle.reset();
      const int fd = repo::openInside(rootHandle->fd(), parent, O_PATH | O_DIRECTORY);
      if (fd == -EXDEV) return false;
      if (fd < 0) {
        input.record.emplace(
            rpm::Error{rpm::ErrorKind::kSystem, -fd, systemErrorText("stat", input.path, -fd)});
        return true;
      }
      lastParentHandle = std::make_shared<const DirectoryHandle>(fd);
      lastParent = parent;
    }
    // The reader follows a symbolic link: one is followed only when it stays inside.
    struct stat status {};
    const std::string name(input.entryName());
    if (::fstatat(lastParentHandle->fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode)) {
      const int fd = repo::openInside(rootHandle->fd(), relative, O_PATH);
      if (fd == -EXDEV || fd == -ELOOP) return false;
      if (fd >= 0) ::close(fd);
    }
    input.directory = lastParentHandle;
    return true;
  }

  // repomd.xml, the primary file fetched or opened and checked, and its reader.
  Result<void> openIndex() {
    BoundedBytes repomd;
    const std::string repomdLocation = root + "/repodata/repomd.xml";
    if (!remote) {
      const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return Failure{systemErrorText("open", repomdLocation, errno)};
      rootHandle = std::make_shared<const DirectoryHandle>(fd);
    }
    Result<void> read =
        remote ? fetchIndexFile(repomdLocation, repomd, source.timeoutSeconds)
               : readLocalFile(rootHandle->fd(), "repodata/repomd.xml", repomdLocation, repomd);
    if (!read) return read.error();
    Result<repo::PrimaryFile> primary = repo::readRepomd(repomd.bytes);
    if (!primary) return primary.error();
    Result<digest::Algorithm> algorithm = repo::primaryAlgorithm(*primary);
    if (!algorithm) return algorithm.error();
    repo::PackageEntry where;
    where.href = primary->href;
    where.base = basePath(primary->base);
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
      if (remote) {
        return Failure{"repomd.xml: the primary file's location " + primary->href +
                       " is outside the repository"};
      }
      Result<std::string> relative =
          relativePath(primary->base, primary->href, "repomd.xml: the primary file's location");
      if (!relative) return relative.error();
      Result<OwnedFd> file = openForReading(rootHandle->fd(), *relative, location);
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
        repo::PrimaryReader::open(primaryFd.get(), primary->openSize);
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
    repo::PackageEntry& package = **entry;
    const std::string base = package.base;
    if (!remote::isRemoteUrl(base)) package.base = basePath(base);
    std::string location = repo::packageLocation(root, package);
    package.base = base;
    const bool isUrl = remote::isRemoteUrl(location);
    // A local repository's packages are read inside its directory (where its xml:base says,
    // when that is in it); a remote one's are never read from local files.
    Result<std::string> relative = std::string();
    if (!isUrl) {
      relative = remote ? Failure{"the location " + package.href + " is outside the repository"}
                        : relativePath(base, package.href, "the location");
    }
    Input input{std::move(location), std::nullopt};
    if (relative && !isUrl && !placeInside(input, *relative)) {
      relative = Failure{"the location " + package.href + " leads outside the repository"};
    }
    if (!relative) {
      Input outside = failure(input.path, relative.error().text);
      ended = false;
      return outside;
    }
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
