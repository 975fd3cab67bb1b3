// Runs a program as a separate process and captures what it prints.
//
// The caller sets argv[0] independently of the executable's path, the arguments and the whole
// environment, so that tests can compare standard output, standard error and the exit status
// to the byte.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
  std::string standardOutput;
  std::string standardError;
  int exitStatus = -1;  // the exit status, or 128 + the signal that ended the process
};

// Starts executable with argv (argv[0] included) and exactly the given environment, with
// standard input from /dev/null, and waits for it to end.
ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment = {});

}  // namespace test_support
