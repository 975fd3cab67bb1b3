// Runs the pkgpeek-scan binary as a separate process, with the standard input, output and
// error that a test asks for, and captures what it prints.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace scantest {

enum class OutputKind {
  kPipe,                 // read to the end
  kDevFull,              // every write fails with ENOSPC
  kClosedPipe,           // a pipe whose reader has gone before the scan starts
  kFirstLineThenClosed,  // the reader takes one line and goes, as `| head -n 1`
};

enum class ErrorKind { kPipe, kTerminal };

struct ScanCall {
  explicit ScanCall(std::vector<std::string> commandArguments)
      : arguments(std::move(commandArguments)) {}

  std::string executable = PKGPEEK_SCAN_BINARY;
  std::vector<std::string> arguments;  // after the program name
  std::vector<std::string> environment = {"TZ=UTC"};
  std::string standardInput;
  OutputKind output = OutputKind::kPipe;
  ErrorKind error = ErrorKind::kPipe;
  // Runs the scan under this user and group id (only when the test runs as root).
  std::optional<unsigned> userId;
  // Called with all of standard error read so far, each time more arrives.
  std::function<void(const std::string&)> onStandardError;
};

struct ScanResult {
  std::string standardOutput;
  std::string standardError;
  int exitStatus = -1;  // the exit status, or 128 + the signal that ended the process
};

ScanResult runScan(const ScanCall& call);

// The lines of an output, without their line feeds; a failure of the calling test when the
// output does not end with a whole line.
std::vector<std::string> splitLines(const std::string& text);

// A line without its "path" member, and that member's decoded value.
struct SplitLine {
  std::string withoutPath;
  std::string path;
};
SplitLine takePathOut(const std::string& line);

// Runs the pkgpeek binary on one path with the environment given; its standard output.
std::string pkgpeekLine(const std::string& path, const std::vector<std::string>& environment);

}  // namespace scantest
