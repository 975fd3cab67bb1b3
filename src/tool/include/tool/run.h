// One invocation of pkgpeek, from the argument vector to what the process prints.
//
// `run` is pure apart from reading the package file and zone files: it returns the bytes for
// standard output and standard error and the exit status, and `main` writes them. Every
// outcome after the command line has been parsed is one JSON document on standard output with
// exit status 0; command-line errors go to standard error with status 2.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "pkgpeek/result.h"

namespace pkgpeek {

struct Invocation {
  std::string standardOutput;  // written with one write, the document's newline included
  std::string standardError;
  int exitStatus = 0;
};

// argv holds the program name as invoked, then the arguments; envp is the environment, ended
// by a null pointer (only TZ is looked at).
Invocation run(std::span<const char* const> argv, const char* const* envp);

// Appends the help text and one more newline to the invocation's standard output.
void showHelpMessage(Invocation& invocation);

// The error document whose `error` member is errorMessage.
pkgpeek::Result<std::string> formErrorJson(std::string_view errorMessage);

}  // namespace pkgpeek
