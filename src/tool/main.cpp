// The process entry: runs one invocation, writing its output as it goes.
#include <span>

#include "document/output.h"
#include "tool/run.h"

int main(int argc, char** argv, char** envp) {
  pkgpeek::setOutputSignals();
  // A failed write stops the output quietly; it does not change the exit status.
  pkgpeek::FileDescriptorSink standardOutput(1);
  pkgpeek::FileDescriptorSink standardError(2);
  return pkgpeek::run(std::span<const char* const>(argv, static_cast<std::size_t>(argc)), envp,
                      {standardOutput, standardError});
}
