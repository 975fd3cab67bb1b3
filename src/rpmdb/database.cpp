// Finding a database under a path, telling its format from its first bytes, and the
// Database that hands out its records.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file_descriptor.h"
#include "base/system_error_text.h"
#include "pkgpeek/rpmdb.h"
#include "rpmdb/record_source.h"
#include "rpmdb/root_path.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpmdb {

namespace detail {

Record RecordSource::headerRecord(std::uint32_t number, std::span<const std::uint8_t> blob,
                                  const std::string& file) const {
  const std::string shownAs = file + "#" + std::to_string(number);
  return Record{number, reader_ != nullptr ? reader_->openHeader(blob, shownAs)
                                           : rpm::openHeader(blob, shownAs)};
}

}  // namespace detail

namespace {

using detail::Storage;

constexpr const char* kDatabaseNames[] = {"rpmdb.sqlite", "Packages.db", "Packages"};
constexpr const char* kDatabaseDirectories[] = {"usr/lib/sysimage/rpm", "var/lib/rpm",
                                                "usr/share/rpm"};
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Opens path relative to directoryFd read-only and non-blocking; with inRoot, symbolic links
// and ".." resolve as if directoryFd were the root. -errno on failure.
int openReadOnly(int directoryFd, const std::string& path, bool inRoot) {
  if (inRoot) return detail::openInRoot(directoryFd, path, detail::rootResolver());
  int fd;
  do {
    fd = ::openat(directoryFd, path.c_str(), kOpenFlags);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

bool isRegular(int fd) {
  struct stat status;
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// What a path that is neither a regular file nor a directory names, for its failure.
const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "is a named pipe";
  if (S_ISCHR(mode)) return "is a character device";
  if (S_ISBLK(mode)) return "is a block device";
  if (S_ISSOCK(mode)) return "is a socket";
  return "not a regular file";
}

enum class Detected { kSqlite, kBerkeleyDb, kNdb, kUnknown };

Detected detect(const Storage& storage) {
  std::uint8_t start[16] = {};
  if (storage.size() >= 16 && !storage.read(0, start, sizeof start)) return Detected::kUnknown;
  if (std::memcmp(start, "SQLite format 3", 16) == 0) return Detected::kSqlite;
  if (std::memcmp(start, "RpmP", 4) == 0) return Detected::kNdb;
  if (detail::le32(start + 12) == 0x061561 || detail::be32(start + 12) == 0x061561) {
    return Detected::kBerkeleyDb;
  }
  return Detected::kUnknown;
}

// A database file found and open, and where its WAL would be.
struct Found {
  int fd;
  std::string shown;
  int directoryFd;
  std::string entry;
  bool inRoot;
};

}  // namespace

Database::Database(std::unique_ptr<detail::RecordSource> source, std::string file, Format format)
    : source_(std::move(source)), file_(std::move(file)), format_(format) {}
Database::Database(Database&& other) noexcept = default;
Database& Database::operator=(Database&& other) noexcept = default;
Database::~Database() = default;

const std::string& Database::file() const {
  return file_;
}
Format Database::format() const {
  return format_;
}

void Database::openHeadersWith(rpm::Reader& reader) {
  if (source_) source_->openHeadersWith(&reader);
}

std::optional<Record> Database::next() {
  if (!source_) return std::nullopt;
  return source_->next();
}

namespace {

// A database's reader, made from its storage, and what the Database says of it.
struct Opened {
  std::unique_ptr<detail::RecordSource> source;
  std::string file;
  Format format = Format::kSqlite;
};

Result<Opened, Failure> openStorage(Storage main, Storage wal) {
  Opened opened{nullptr, main.name(), Format::kSqlite};
  detail::SourceResult source = Failure{};
  switch (detect(main)) {
    case Detected::kSqlite:
      source = detail::openSqlite(std::move(main), std::move(wal));
      break;
    case Detected::kBerkeleyDb:
      opened.format = Format::kBerkeleyDb;
      source = detail::openBerkeleyDb(std::move(main));
      break;
    case Detected::kNdb:
      opened.format = Format::kNdb;
      source = detail::openNdb(std::move(main));
      break;
    case Detected::kUnknown:
      return Failure{opened.file + ": not an rpm database (sqlite, Berkeley DB hash or ndb)"};
  }
  if (!source) return std::move(source).error();
  opened.source = std::move(*source);
  return opened;
}

// The database file in the directory open at fd (shown as path): in it, then under each of
// the places of a root, each name in turn; fd -1 when there is none. The directory is the
// root of every name looked for, its own database's too, so that no link in it leads out.
Found findInDirectory(int fd, const std::string& path) {
  const std::string prefix = path.back() == '/' ? path : path + "/";
  for (const char* directory : {static_cast<const char*>(nullptr), kDatabaseDirectories[0],
                                kDatabaseDirectories[1], kDatabaseDirectories[2]}) {
    for (const char* name : kDatabaseNames) {
      const std::string entry = directory ? std::string(directory) + "/" + name : name;
      const int candidate = openReadOnly(fd, entry, true);
      if (candidate < 0) continue;
      if (isRegular(candidate)) return Found{candidate, prefix + entry, fd, entry, true};
      ::close(candidate);
    }
  }
  return Found{-1, path, fd, path, false};
}

// The WAL beside a sqlite database file: empty when there is none.
Result<Storage, Failure> openWal(const Found& found) {
  const int fd = openReadOnly(found.directoryFd, found.entry + "-wal", found.inRoot);
  if (fd >= 0) return Storage::ofDescriptor(fd, found.shown + "-wal");
  if (-fd != ENOENT) return Failure{systemErrorText("open", found.shown + "-wal", -fd)};
  return Storage();
}

}  // namespace

Result<Database, Failure> Database::open(std::string_view pathView) {
  const std::string path(pathView);
  if (path.empty() || path.find('\0') != std::string::npos) {
    return Failure{"open " + path + ": invalid argument"};
  }
  const int fd = openReadOnly(AT_FDCWD, path, false);
  if (fd < 0) return Failure{systemErrorText("open", path, -fd)};
  const FileDescriptor opened(fd);
  struct stat status;
  if (::fstat(fd, &status) != 0) return Failure{systemErrorText("stat", path, errno)};
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    return Failure{"open " + path + ": " + kindOf(status.st_mode)};
  }
  const Found found = S_ISREG(status.st_mode) ? Found{::dup(fd), path, AT_FDCWD, path, false}
                                              : findInDirectory(fd, path);
  if (found.fd < 0) {
    return Failure{path +
                   ": no rpm database (rpmdb.sqlite, Packages.db or Packages) in it or under "
                   "usr/lib/sysimage/rpm, var/lib/rpm or usr/share/rpm"};
  }
  Result<Storage, Failure> main = Storage::ofDescriptor(found.fd, found.shown);
  if (!main) return std::move(main).error();
  Result<Storage, Failure> wal = detect(*main) == Detected::kSqlite ? openWal(found) : Storage();
  if (!wal) return std::move(wal).error();
  Result<Opened, Failure> source = openStorage(std::move(*main), std::move(*wal));
  if (!source) return std::move(source).error();
  return Database(std::move(source->source), std::move(source->file), source->format);
}

Result<Database, Failure> Database::fromBytes(std::span<const std::uint8_t> main,
                                              std::span<const std::uint8_t> wal,
                                              std::string_view shownAs) {
  const std::string shown(shownAs);
  Result<Opened, Failure> source =
      openStorage(Storage::ofBytes(main, shown), Storage::ofBytes(wal, shown + "-wal"));
  if (!source) return std::move(source).error();
  return Database(std::move(source->source), std::move(source->file), source->format);
}

}  // namespace rpmdb
}  // namespace v0
}  // namespace pkgpeek
