// The inputs of a batch, in output order: paths given, with directories walked, and paths
// read from lists.
//
// A directory is walked recursively for the regular files whose names end in ".rpm". Symbolic
// links to files are followed, links to directories are not, and the paths come in byte order
// (each directory's entries are sorted so that "a-b.rpm" comes before "a/c.rpm"). A directory
// that cannot be opened or read gives one input carrying the failure, at its own place in
// that order; the walk goes on. A path on the command line that names no directory is a
// package path, whatever it names, and so is every path of a list.
//
// The walk opens each directory relative to its parent and hands each package on with its
// directory open, so paths may grow past what the system takes (PATH_MAX) and a package is
// opened in the directory that was listed. It keeps a few ancestors open and reopens the
// others through "..", checking that each is still the directory it listed; one that cannot
// be found again gives its failure input where the walk noticed it. The descriptors stay
// bounded: while a quarter of the soft limit on open files (at least 32, at most 4096) is
// held by directory handles, the walk waits for inputs to let theirs go, after telling its
// hook it is about to wait (for a second at most without any let go, so that a consumer that
// has stopped taking inputs cannot hold the walk). The listing never changes the limit;
// pkgpeek-scan raises it to the hard one before it starts.
//
// InputListing hands the inputs out one at a time, as they are asked for, so that the listing
// runs on whichever thread asks; listPaths and listFromFile hand them to an InputSink.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/system_error_text.h"
#include "pkgpeek/result.h"
#include "pkgpeek/rpm/error.h"
#include "pkgpeek/rpm/package.h"
#include "pkgpeek/rpm/reader.h"
#include "repo/index.h"

namespace pkgpeek::batch {

// An open directory, shared by the inputs found in it; closed when the last one lets it go.
// Every live handle counts against the walk's bound on descriptors.
class DirectoryHandle {
 public:
  // Takes over fd, a directory's descriptor.
  explicit DirectoryHandle(int fd);
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;
  ~DirectoryHandle();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The fetch of a URL input (batch/remote_inputs.h).
struct RemoteFetch;

struct Input {
  // As given on the command line or in the list, or as the walk joined it.
  std::string path;
  // Absent for a package path; otherwise why the directory at path could not be walked: its
  // text ("Could not read directory: ...") and errno, 0 when it has none.
  std::optional<SystemError> listingFailure;
  // For a package found by the walk: the directory that holds it, where it is the entry named
  // by the last component of path (entryName()). Null for a path given to the scan, which is
  // opened by the path itself.
  std::shared_ptr<const DirectoryHandle> directory = nullptr;
  // For a URL: its fetch, under way from the moment it was listed; path is then the URL
  // without its user and password.
  std::shared_ptr<RemoteFetch> remote = nullptr;
  // For a package of a repository: the bytes from the file's start that hold its whole
  // header, as the primary's header range tells (0 when it does not), and the primary's
  // entry, to be compared with the header.
  std::uint64_t headerBytes = 0;
  std::shared_ptr<const repo::PackageEntry> repositoryEntry = nullptr;
  // For a record of an installed-package database (batch/installed_inputs.h): its header as
  // the listing opened it, or why it could not be read; path is "<database file>#<number>".
  // For a package of a local repository whose directory could not be opened: why.
  std::optional<Result<rpm::Package, rpm::Error>> record = std::nullopt;

  std::string_view entryName() const { return std::string_view(path).substr(path.rfind('/') + 1); }
};

// Told by the listing before it waits for its source (the status of a path, a directory, a
// read of a list, room for directory handles): inputs held back must not wait with it.
class ListingHook {
 public:
  virtual ~ListingHook() = default;
  virtual void beforeWaiting() {}
  // The gate that the headers of database records are opened through (they are read while
  // listing); nullptr: they are simply allocated.
  virtual rpm::MemoryGate* recordGate() { return nullptr; }
};

// An installed-package database among the paths: listed just before paths[beforePath] (after
// the last path when it equals their number), so that it keeps its place on a command line.
struct DatabaseSource {
  std::size_t beforePath = 0;
  // Its place among the repositories and databases given, which keeps the order of those
  // that stand before the same path.
  std::size_t order = 0;
  std::string path;
};

// Where the push functions below hand their inputs.
class InputSink : public ListingHook {
 public:
  // Takes the next input; false stops the listing. A sink must let an input go once its
  // outcome is formed: the walk waits while the directory handles of the inputs held are too
  // many.
  virtual bool add(Input&& input) = 0;
};

// A repository among the inputs (batch/repository_inputs.h): its directory or URL, listed
// just before the path at beforePath (after every path when it is their number).
struct RepositorySource {
  std::size_t beforePath = 0;
  std::size_t order = 0;  // as DatabaseSource::order
  std::string location;
  // The time-out of its repomd.xml; its primary file has no total time-out, only the stall
  // time-out of every transfer.
  unsigned timeoutSeconds = 60;
};

class RepositoryListing;

// How a listing ended, when not at the end of its sources.
struct ListingEnd {
  int listError = 0;           // the errno of a list that could not be read
  std::size_t failedList = 0;  // which list, by its position
  bool outOfMemory = false;    // memory for the next input could not be had
};

// The paths, each walked when it names a directory (symbolic links among the paths are
// followed), with the packages of each repository and the records of each database at their
// places among them, then the paths of each list in order, each ended by separator. A list
// that cannot be read ends the listing; so does memory that runs out.
class InputListing {
 public:
  // headerBytes, when given, holds for each path the bytes from its start that hold its
  // header (0: unknown), as a repository's index told them (Input::headerBytes).
  InputListing(std::vector<std::string> paths, std::vector<int> listFds, char separator,
               ListingHook& hook, std::vector<RepositorySource> repositories = {},
               std::vector<std::uint64_t> headerBytes = {},
               std::vector<DatabaseSource> databases = {});
  InputListing(const InputListing&) = delete;
  InputListing& operator=(const InputListing&) = delete;
  ~InputListing();

  // The next input; nullopt once the listing has ended.
  std::optional<Input> next();
  // Why the listing ended early; all zero when it ran to the end of its sources.
  const ListingEnd& end() const { return end_; }

  // Its parts: the walk of one directory, and one list.
  class Walk;
  class ListReader;
  class DatabaseRecords;

 private:
  std::optional<Input> step();
  // The next input of the walk, repository, list or database being listed, if any; a list
  // that cannot be read ends the listing (ended_).
  std::optional<Input> fromOpenSource();
  // Takes the next path: its input, or none when it is a directory, whose walk begins.
  std::optional<Input> openPath();

  std::vector<std::string> paths_;
  std::vector<int> listFds_;
  char separator_;
  ListingHook& hook_;
  std::size_t nextPath_ = 0;
  std::size_t nextList_ = 0;
  std::unique_ptr<Walk> walk_;
  std::unique_ptr<ListReader> list_;
  std::vector<RepositorySource> repositories_;
  std::vector<std::uint64_t> headerBytes_;
  std::size_t nextRepository_ = 0;
  std::unique_ptr<RepositoryListing> repository_;
  std::vector<DatabaseSource> databases_;
  std::size_t nextDatabase_ = 0;
  std::unique_ptr<DatabaseRecords> records_;
  ListingEnd end_;
  bool ended_ = false;
};

// Hands on each path, walking those that name a directory (symbolic links on the command line
// are followed). False when the sink stopped the listing.
bool listPaths(std::span<const std::string> paths, InputSink& sink);

// Walks one directory; false when the sink stopped the walk.
bool walkDirectory(const std::string& directory, InputSink& sink);

// Reads paths from fd up to its end, each ended by separator (the last one may lack it), and
// hands each on as a package path. Empty entries are skipped. Returns 0 at the end of the
// list or when the sink stopped it; the errno of a failed read; ENAMETOOLONG for an entry
// of more than a mebibyte, which no system takes as a path.
int listFromFile(int fd, char separator, InputSink& sink);

}  // namespace pkgpeek::batch
