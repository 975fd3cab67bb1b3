// One run of pkgpeek-scan, from the argument vector to the exit status.
//
// Exit statuses: 0 when every package was read, 1 when at least one line is an error
// document, 2 for a command-line error (or a list that cannot be read), 3 when writing the
// output failed. A reader that closed the pipe ends the scan quietly: the run reports it,
// and the caller ends the process the way a closed pipe ends any filter.
#pragma once

namespace pkgpeek::scan {

inline constexpr int kExitAllRead = 0;
inline constexpr int kExitErrorLines = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitOutputFailed = 3;

struct ScanExit {
  int status = kExitAllRead;
  bool pipeClosed = false;  // the output's reader went away; nothing was said about it
};

// argv holds the program name first (getopt_long may reorder the pointers); envp is the
// environment, of which only TZ is read. Writes to standard output and standard error.
ScanExit runScan(int argc, char** argv, const char* const* envp);

}  // namespace pkgpeek::scan
