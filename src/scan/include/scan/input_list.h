// The inputs of a scan, in output order: paths from the command line, with directories
// walked, and paths read from a list.
//
// A directory is walked recursively for the regular files whose names end in ".rpm". Symbolic
// links to files are followed, links to directories are not, and the paths come in byte order
// (each directory's entries are sorted so that "a-b.rpm" comes before "a/c.rpm"). A directory
// that cannot be opened or read gives one input carrying the failure, at its own place in
// that order; the walk goes on. A path on the command line that names no directory is a
// package path, whatever it names, and so is every path of a list.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pkgpeek::scan {

struct ScanInput {
  // As given on the command line or in the list, or as the walk joined it.
  std::string path;
  // Empty for a package path; otherwise why the directory at path could not be walked.
  std::string listingFailure;
};

// Where the listing hands its inputs.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // Takes the next input; false stops the listing.
  virtual bool take(ScanInput&& input) = 0;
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
