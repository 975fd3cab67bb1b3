// The command-line grammar of pkgpeek, as a pure function of the arguments.
//
// The tool knows one boolean flag, help. Parsing walks the arguments after the program
// name and stops at the first that is not a flag, after "--", or at the first error; it
// reads nothing and writes nothing. What to print and with which exit status is the
// caller's business: a message line and the usage summary on standard error with status 2
// for kError, the usage summary alone with status 0 for kUsageRequested.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pkgpeek {

struct CommandLine {
  bool helpFlag = false;
  // The arguments left when parsing stopped, in their order; views into the arguments.
  std::vector<std::string_view> positionals;
};

struct CommandLineParse {
  enum class Kind {
    kParsed,
    kUsageRequested,  // the flag name "h"
    kError,
  };
  Kind kind = Kind::kParsed;
  CommandLine commandLine;  // Only meaningful for kParsed.
  std::string message;      // kError: the message line, without a line feed.
};

// arguments are those after the program name; a null pointer counts as an empty argument.
CommandLineParse parseCommandLine(std::span<const char* const> arguments);

// The three lines of the usage summary, each ended by a line feed.
std::string usageSummary(std::string_view programName);

}  // namespace pkgpeek
