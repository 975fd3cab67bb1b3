// Runs a program as a separate process and captures what it prints.
//
// The caller sets argv[0] independently of the executable's path, the arguments and the whole
// environment, so that tests can compare standard output, standard error and the exit status
// to the byte.
#pragma once

#include <string>
#include <vector>

namespace testkit {

struct ProcessResult {
  std::string standardOutput;
  std::string standardError;
  int exitStatus = -1;  // the exit status, or 128 + the signal that ended the process
};

// Starts executable with argv (argv[0] included) and exactly the given environment, with
// standard input from /dev/null, and waits for it to end.
//
// When the environment variable PKGPEEK_TEST_WRAPPER holds a command (words split at blanks,
// e.g. "valgrind --error-exitcode=99 -q"), an executable named pkgpeek is started through
// it. A bare argv[0] reaches the tool unchanged (the wrapper finds it through PATH, which is
// then added to the environment); for an argv[0] with a slash the wrapper is handed the
// executable's own path, which the tool then sees as its name.
ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment = {});

}  // namespace testkit
