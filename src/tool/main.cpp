// The process entry: runs one invocation and writes what it produced.
#include <span>

#include "tool/output.h"
#include "tool/run.h"

int main(int argc, char** argv, char** envp) {
  const pkgpeek::Invocation invocation =
      pkgpeek::run(std::span<const char* const>(argv, static_cast<std::size_t>(argc)), envp);
  // The outcome of the writes does not change the exit status.
  if (!invocation.standardOutput.empty()) pkgpeek::writeAll(1, invocation.standardOutput);
  if (!invocation.standardError.empty()) pkgpeek::writeAll(2, invocation.standardError);
  return invocation.exitStatus;
}
