#include "tool/run.h"

#include <string_view>

#include "document/package_document.h"
#include "json/json_writer.h"
#include "tool/command_line.h"
#include "zoneinfo/time_zone.h"

namespace pkgpeek {
namespace {

// The help text, and the one more newline written after it.
constexpr std::string_view kHelpText =
    "Usage: pkgpeek <path>\n"
    "\n"
    "Arguments:\n"
    "\t<path>    Path to the RPM package file you want to explore.\n"
    "\n"
    "Options:\n"
    "\t--help    Show this help message and exit.\n"
    "\n";

// The program name as invoked; a start without one shows the tool's own name.
std::string_view programName(std::span<const char* const> argv) {
  return argv.empty() || argv[0] == nullptr ? std::string_view("pkgpeek") : argv[0];
}

// Writes the help text and one more newline.
void showHelpMessage(JsonSink& standardOutput) {
  standardOutput.take(kHelpText);
}

// The package step: the document for the path, written with its line feed.
pkgpeek::Result<DocumentKind> packageStep(std::string_view pathToRpmStr, const char* const* envp,
                                          const RunOutput& output) {
  SharedLocalZone localZone(findTzValue(envp));
  return writePackageDocumentLine(pathToRpmStr, localZone, {}, output.standardOutput);
}

}  // namespace

int run(std::span<const char* const> argv, const char* const* envp, const RunOutput& output) {
  const std::span<const char* const> arguments = argv.empty() ? argv : argv.subspan(1);
  const Result<CommandLine> parse = parseCommandLine(arguments);
  if (!parse) {
    output.standardError.take(parse.error().text + "\n" + usageSummary(programName(argv)));
    return 2;
  }
  if (parse->usageRequested) {
    output.standardError.take(usageSummary(programName(argv)));
    return 0;
  }
  if (parse->helpFlag) {
    showHelpMessage(output.standardOutput);
    return 0;
  }

  const std::string_view pathToRpmStr =
      parse->positionals.empty() ? std::string_view() : parse->positionals[0];
  auto written = packageStep(pathToRpmStr, envp, output);
  if (!written) {
    // Only reachable if the error document itself cannot be encoded.
    output.standardOutput.take(std::string(kConvertFailurePrefix) +
                               std::move(written).error().text);
    return 1;
  }
  return 0;
}

Invocation run(std::span<const char* const> argv, const char* const* envp) {
  StringSink standardOutput;
  StringSink standardError;
  Invocation invocation;
  invocation.exitStatus = run(argv, envp, {standardOutput, standardError});
  invocation.standardOutput = std::move(standardOutput.bytes);
  invocation.standardError = std::move(standardError.bytes);
  return invocation;
}

}  // namespace pkgpeek
