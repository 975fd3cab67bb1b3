// Installed-package databases: the header of every package that rpm recorded as installed,
// read without rpm, without a lock and without writing anything.
//
//   auto database = pkgpeek::rpmdb::Database::open("/srv/image-root");
//   if (!database) return report(database.error().text);
//   while (auto record = database->next()) {
//     if (record->package) use(record->number, *record->package);
//     else report(record->package.error().text);
//   }
//
// Formats, told by their first bytes, never by file names:
//   - sqlite: rpmdb.sqlite, table Packages(hnum, blob), with the transactions still in
//     rpmdb.sqlite-wal. The reader is pkgpeek's own, of sqlite's documented file format, not
//     libsqlite3: sqlite would map or create the -shm file and take locks, may checkpoint or
//     delete the WAL when the last connection closes, and cannot read bytes in memory without
//     a VFS that must fake shared memory; a reader of the format needs none of that, reads
//     only the pages it walks, and bounds every count by the file's size. It rebuilds the
//     WAL's index from the WAL file as sqlite's recovery does (salts and checksums, committed
//     frames only), so a -shm file is never read and never needed.
//   - Berkeley DB hash (Packages, as rpm up to 4.15 wrote it), either byte order, values on
//     overflow pages.
//   - ndb (Packages.db).
//
// A database is found from a path that is
//   - a file: read as the database it is;
//   - a directory holding rpmdb.sqlite, Packages.db or Packages: the first of these that
//     exists (the newest format first, since rpm leaves the old file behind when it moves a
//     database to a new format);
//   - a root directory (an unpacked image): the first of usr/lib/sysimage/rpm, var/lib/rpm
//     and usr/share/rpm that holds a database, as rpm's configurations look in that order.
// The directory given is the root of every file looked for in it: symbolic links and ".."
// resolve inside it (openat2 with RESOLVE_IN_ROOT, or on kernels without it a walk of the
// components that opens none of them through a link), so that an image's links, absolute or
// relative, never lead to the host's database or to any file outside it. Files are opened
// without waiting (a named pipe is not read) and read only when they are regular files; a
// path that is neither a regular file nor a directory fails with what it is ("open <path>:
// is a named pipe", "is a character device", ...).
//
// Records come in ascending record number (rpm's header number). A record that cannot be
// read is a Record whose package is the error, and the records after it still come; where
// damage hides the numbers of the records (a damaged page of sqlite's tree, of a Berkeley DB
// bucket chain or of ndb's slot area) or makes them untrustworthy (a number out of order, or
// used twice), one Record with number 0 stands for what was lost. So the numbers of the
// records other than 0 rise strictly. A
// database that cannot be read at all fails open with one text. Every page number, offset,
// length and chain of the file is checked: cycles and shared pages end a walk, time is linear
// in the size of the file, and memory is the largest record twice (its bytes and the
// Package), a window of 256 KiB of the file, a page per level of sqlite's tree (at most 40),
// 12 bytes per record for the order of Berkeley DB and ndb records, 16 bytes per committed
// page of a sqlite WAL, a byte per page of a sqlite or Berkeley DB file (and per frame of the
// WAL) and 8 per page of the longest overflow chain, and the texts of at most 64 failures
// found while listing records.
//
// Damage is contained: a database has no more pages than its files hold, whatever its
// header or WAL claims; a page of sqlite's tree or of a Berkeley DB bucket chain is walked
// once; in sqlite a page's failures after its first come as one record that counts them, so
// there are at most two records of number 0 per page read (Berkeley DB and ndb give at most
// 65 for what they find while listing, and one for each record number used twice). Each
// record's overflow chain or blob is bounded on its own: a record whose chain loops or
// claims more than the file holds gets its own error record with its number, and the intact
// records all come.
//
// Nothing is written, created, locked or deleted: files are opened read-only, and only read.
// A Database is used by one thread at a time; the Packages it gives are independent of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkgpeek/export.h"
#include "pkgpeek/result.h"
#include "pkgpeek/rpm/error.h"
#include "pkgpeek/rpm/package.h"
#include "pkgpeek/rpm/reader.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpmdb {

enum class Format { kSqlite, kBerkeleyDb, kNdb };

// One record of the database: its number and its header opened as by rpm::openHeader, or
// why it could not be read.
struct Record {
  std::uint32_t number = 0;
  Result<rpm::Package, rpm::Error> package;
};

namespace detail {
class RecordSource;
}  // namespace detail

class PKGPEEK_RPMDB_EXPORT Database {
 public:
  // Finds the database at path (a file, a database directory or a root, see above) and reads
  // what it needs to list the records. Failures read "<what>: <reason>", naming the file.
  static Result<Database, Failure> open(std::string_view path);

  // A database in memory: the main file's bytes and, for sqlite, the WAL's (empty when there
  // is none). The bytes are not copied and must outlive the Database and its next() calls.
  // shownAs names them in texts and in file().
  static Result<Database, Failure> fromBytes(std::span<const std::uint8_t> main,
                                             std::span<const std::uint8_t> wal,
                                             std::string_view shownAs = "(memory)");

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  ~Database();

  // The database file as found (the path given, joined with the directories looked in).
  const std::string& file() const;
  Format format() const;

  // Opens the headers of the records that follow through reader, with its gate and its kept
  // buffers, instead of rpm::openHeader; the texts are the same. The reader must outlive the
  // next() calls that use it (its Packages need not: see pkgpeek/rpm/reader.h).
  void openHeadersWith(rpm::Reader& reader);

  // The next record in ascending number; nullopt after the last.
  std::optional<Record> next();

 private:
  PKGPEEK_RPMDB_HIDDEN Database(std::unique_ptr<detail::RecordSource> source, std::string file,
                                Format format);

  std::unique_ptr<detail::RecordSource> source_;
  std::string file_;
  Format format_;
};

}  // namespace rpmdb
}  // namespace v0
}  // namespace pkgpeek
