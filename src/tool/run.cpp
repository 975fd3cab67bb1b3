#include "tool/run.h"

#include <optional>

#include "json/json_value.h"
#include "json/json_writer.h"
#include "tool/command_line.h"
#include "tool/package_document.h"
#include "zoneinfo/time_zone.h"

namespace pkgpeek {
namespace {

constexpr std::string_view kHelpText =
    "Usage: pkgpeek <path>\n"
    "\n"
    "Arguments:\n"
    "\t<path>    Path to the RPM package file you want to explore.\n"
    "\n"
    "Options:\n"
    "\t--help    Show this help message and exit.\n";

// The program name as invoked; a start without one shows the tool's own name.
std::string_view programName(std::span<const char* const> argv) {
  return argv.empty() || argv[0] == nullptr ? std::string_view("pkgpeek") : argv[0];
}

// Opens the package and forms its result document, or the error document of the failure.
pkgpeek::Result<std::string> packageStep(std::string_view pathToRpmStr, const char* const* envp) {
  SharedLocalZone localZone(findTzValue(envp));
  StringSink document;
  auto formed = formPackageDocument(pathToRpmStr, localZone, {}, document);
  if (!formed) return Failure{std::move(formed).error()};
  return std::move(document.text);
}

}  // namespace

void showHelpMessage(Invocation& invocation) {
  invocation.standardOutput.append(kHelpText);
  invocation.standardOutput.push_back('\n');
}

pkgpeek::Result<std::string> formErrorJson(std::string_view errorMessage) {
  const JsonMember members[] = {
      {"result", JsonValue::null()},
      {"error", JsonValue::text(errorMessage)},
  };
  return writeJson(JsonValue::object(members));
}

Invocation run(std::span<const char* const> argv, const char* const* envp) {
  Invocation invocation;
  const std::span<const char* const> arguments = argv.empty() ? argv : argv.subspan(1);
  const CommandLineParse parse = parseCommandLine(arguments);
  switch (parse.kind) {
    case CommandLineParse::Kind::kUsageRequested:
      invocation.standardError = usageSummary(programName(argv));
      return invocation;
    case CommandLineParse::Kind::kError:
      invocation.standardError = parse.message + "\n" + usageSummary(programName(argv));
      invocation.exitStatus = 2;
      return invocation;
    case CommandLineParse::Kind::kParsed:
      break;
  }
  if (parse.commandLine.helpFlag) {
    showHelpMessage(invocation);
    return invocation;
  }

  const std::string_view pathToRpmStr =
      parse.commandLine.positionals.empty() ? std::string_view() : parse.commandLine.positionals[0];
  auto document = packageStep(pathToRpmStr, envp);
  if (!document) {
    // Only reachable if the error document itself cannot be encoded.
    invocation.standardOutput = std::move(document).error();
    invocation.exitStatus = 1;
    return invocation;
  }
  invocation.standardOutput = std::move(document).value();
  invocation.standardOutput.push_back('\n');
  return invocation;
}

}  // namespace pkgpeek
