// The command-line grammar of pkgpeek, as a pure function of the arguments.
//
// The tool knows one boolean flag, help. Parsing walks the arguments after the program
// name and stops at the first that is not a flag, after "--", or at the first error; it
// reads nothing and writes nothing. What to print and with which exit status is the
// caller's business: a message line and the usage summary on standard error with status 2
// for a failure, the usage summary alone with status 0 when it was asked for.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkgpeek/result.h"

namespace pkgpeek {

struct CommandLine {
  bool helpFlag = false;
  // The flag name "h" came: the usage summary alone is asked for, and parsing stopped there.
  bool usageRequested = false;
  // The arguments left when parsing stopped, in their order; views into the arguments.
  std::vector<std::string_view> positionals;
};

// arguments are those after the program name; a null pointer counts as an empty argument. A
// command line that cannot be parsed fails with the message line, without a line feed.
Result<CommandLine> parseCommandLine(std::span<const char* const> arguments);

// The three lines of the usage summary, each ended by a line feed.
std::string usageSummary(std::string_view programName);

}  // namespace pkgpeek
