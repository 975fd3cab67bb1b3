// The command line of pkgpeek-scan, parsed with getopt_long into values.
//
//   pkgpeek-scan [OPTION]... [PATH]...
//   -j, --jobs=N          worker threads (1 to kMaxJobs; default: the CPUs the process may use)
//   -T, --files-from=LIST read paths from LIST ("-" for standard input), one per line; may be
//                         given more than once
//   -0, --null            paths in LIST are ended by NUL bytes instead of line feeds
//       --repo=URL|DIR    the packages of a repository, among the paths where it is given;
//                         may be given more than once
//       --installed=PATH  the records of the installed-package database at PATH (a root, a
//                         database directory or file), at its place among the paths; may be
//                         given more than once
//       --epoch           result lines also carry the package's "epoch"
//       --connections=N   URLs fetched at once (1 to kMaxConnections; default 16)
//       --timeout=SECONDS all the time one URL may take (1 to kMaxTimeoutSeconds; default 60)
//       --check           add each package's integrity facts to its line
//       --progress        show progress on standard error even when it is not a terminal
//       --no-progress     never show progress
//       --help, --version print to standard output and end
//
// Parsing reads and writes nothing; what to print and the exit status are the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/defaults.h"
#include "batch/input_list.h"
#include "pkgpeek/result.h"

namespace pkgpeek::scan {

using batch::kMaxConnections;
using batch::kMaxJobs;
using batch::kMaxTimeoutSeconds;

enum class ProgressChoice { kIfTerminal, kAlways, kNever };

struct ScanOptions {
  unsigned jobs = 0;               // 0: as many as the CPUs the process may use
  std::vector<std::string> lists;  // --files-from, in command-line order
  bool nulSeparated = false;
  // --installed, each with its place among the paths.
  std::vector<batch::DatabaseSource> databases;
  bool epoch = false;
  unsigned connections = batch::kDefaultConnections;
  unsigned timeoutSeconds = batch::kDefaultTimeoutSeconds;
  ProgressChoice progress = ProgressChoice::kIfTerminal;
  bool check = false;  // --check: a "check" member in each line that has a result
  bool help = false;
  bool version = false;
  std::vector<std::string> paths;  // in command-line order
  // --repo, in command-line order, each with the number of paths given before it.
  std::vector<batch::RepositorySource> repositories;
};

// argv holds the program name first; getopt_long may reorder the pointers (not the texts).
// Options may follow paths; "--" ends the options. No path, no list, no repository and no
// database is an error. A failure's text is one line, without a line feed.
Result<ScanOptions> parseScanOptions(int argc, char** argv);

// The usage line and a pointer to --help, each ended by a line feed.
std::string usageSummary();
// The full help text.
std::string helpText();
// "pkgpeek-scan VERSION" and a line feed.
std::string versionText();

}  // namespace pkgpeek::scan
