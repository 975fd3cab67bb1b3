#include "tool/command_line.h"

#include <array>
#include <optional>
#include <utility>

#include "tool/quoted_text.h"

namespace pkgpeek {
namespace {

constexpr std::string_view kHelpFlagName = "help";
constexpr std::string_view kUsageFlagName = "h";

struct BooleanWord {
  std::string_view word;
  bool meaning;
};

constexpr std::array<BooleanWord, 12> kBooleanWords = {{
    {"1", true},
    {"t", true},
    {"T", true},
    {"true", true},
    {"TRUE", true},
    {"True", true},
    {"0", false},
    {"f", false},
    {"F", false},
    {"false", false},
    {"FALSE", false},
    {"False", false},
}};

Result<bool> parseBoolean(std::string_view value) {
  for (const BooleanWord& entry : kBooleanWords) {
    if (entry.word == value) return entry.meaning;
  }
  return Failure{"invalid boolean value " + quoteText(value) + " for -" +
                 std::string(kHelpFlagName) + ": parse error"};
}

// Applies one flag argument (one or two dashes, then name [ "=" value ]) to the command line.
// The usage request ends the walk; so does a failure.
Result<void> applyFlag(std::string_view argument, CommandLine& commandLine) {
  const std::string_view flagText = argument.substr(argument[1] == '-' ? 2 : 1);
  if (flagText.empty() || flagText[0] == '-' || flagText[0] == '=') {
    return Failure{"bad flag syntax: " + std::string(argument)};
  }
  std::string_view name = flagText;
  std::optional<std::string_view> value;
  if (const std::size_t equals = flagText.find('=', 1); equals != std::string_view::npos) {
    name = flagText.substr(0, equals);
    value = flagText.substr(equals + 1);
  }
  if (name == kUsageFlagName) {
    commandLine.usageRequested = true;
    return {};
  }
  if (name != kHelpFlagName) {
    return Failure{"flag provided but not defined: -" + std::string(name)};
  }
  if (!value) {
    commandLine.helpFlag = true;
    return {};
  }
  Result<bool> meaning = parseBoolean(*value);
  if (!meaning) return std::move(meaning).error();
  commandLine.helpFlag = *meaning;
  return {};
}

}  // namespace

// Each argument, in order:
//   fewer than two bytes, or no leading '-'   parsing stops; it and the rest are positional
//   "--"                                      dropped; parsing stops, the rest are positional
//   "-" flag or "--" flag                     flag = name [ "=" value ], where name is not
//                                             empty and does not begin with '-' or '='
Result<CommandLine> parseCommandLine(std::span<const char* const> arguments) {
  CommandLine commandLine;
  std::size_t index = 0;
  for (; index < arguments.size(); ++index) {
    const std::string_view argument = arguments[index] ? arguments[index] : "";
    if (argument.size() < 2 || argument[0] != '-') break;
    if (argument == "--") {
      ++index;
      break;
    }
    if (Result<void> applied = applyFlag(argument, commandLine); !applied) {
      return std::move(applied).error();
    }
    if (commandLine.usageRequested) return commandLine;
  }
  for (; index < arguments.size(); ++index) {
    commandLine.positionals.emplace_back(arguments[index] ? arguments[index] : "");
  }
  return commandLine;
}

std::string usageSummary(std::string_view programName) {
  std::string summary = "Usage of ";
  summary += programName;
  summary += ":\n  -";
  summary += kHelpFlagName;
  summary += "\n    \tShow command usage\n";
  return summary;
}

}  // namespace pkgpeek
