// One invocation of pkgpeek, from the argument vector to what the process prints.
//
// `run` reads nothing but the package file and zone files, and writes only to the two sinks it
// is given: every outcome after the command line has been parsed is one JSON document and a
// line feed on standard output with exit status 0; command-line errors go to standard error
// with status 2. A document is encoded as it is written, after all that can fail has been
// checked, so nothing of a document that cannot be encoded is ever written.
#pragma once

#include <span>
#include <string>

#include "json/json_writer.h"

namespace pkgpeek {

// Where even the error document cannot be written (standard output's sink refuses the
// writer its buffer), the writer's failure goes to standard output after "Could not convert
// data to JSON: ", without a line feed, and the exit status is 1.
struct RunOutput {
  JsonSink& standardOutput;
  JsonSink& standardError;
};

// argv holds the program name as invoked, then the arguments (it may be empty); envp is the
// environment, ended by a null pointer (only TZ is looked at). Returns the exit status. Each
// sink is handed one piece, or none; only a document longer than kJsonPieceSize comes in
// several.
int run(std::span<const char* const> argv, const char* const* envp, const RunOutput& output);

// What an invocation printed, gathered in memory.
struct Invocation {
  std::string standardOutput;
  std::string standardError;
  int exitStatus = 0;
};
Invocation run(std::span<const char* const> argv, const char* const* envp);

}  // namespace pkgpeek
