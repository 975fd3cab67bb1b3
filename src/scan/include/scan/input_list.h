// The inputs of a scan, in output order: paths from the command line, with directories
// walked, and paths read from a list.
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
// bounded: the walk raises the soft limit on open files to the hard one and, while a quarter
// of it (at least 32, at most 4096) is held by directory handles, waits for inputs to let
// theirs go, after telling the sink it is about to wait (for a second at most without any
// let go, so that a sink that has stopped taking inputs cannot hold the walk).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace pkgpeek::scan {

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

// The fetch of a URL input (scan/remote_inputs.h).
struct RemoteFetch;

struct ScanInput {
  // As given on the command line or in the list, or as the walk joined it.
  std::string path;
  // Empty for a package path; otherwise why the directory at path could not be walked.
  std::string listingFailure;
  // For a package found by the walk: the directory that holds it, where it is the entry named
  // by the last component of path (entryName()). Null for a path given to the scan, which is
  // opened by the path itself.
  std::shared_ptr<const DirectoryHandle> directory = nullptr;
  // For a URL: its fetch, under way from the moment it was listed; path is then the URL
  // without its user and password.
  std::shared_ptr<RemoteFetch> remote = nullptr;

  std::string_view entryName() const { return std::string_view(path).substr(path.rfind('/') + 1); }
};

// Where the listing hands its inputs.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // Takes the next input; false stops the listing. A sink must let an input go once its line
  // is formed: the walk waits while the directory handles of the inputs held are too many.
  virtual bool add(ScanInput&& input) = 0;
  // The listing is about to wait for its source (the status of a path, a directory, a read of
  // the list): inputs held back must not wait with it.
  virtual void beforeWaiting() {}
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

}  // namespace pkgpeek::scan
