// The command-line grammar against a walk of the arguments written for this fuzzer.
//
// Input: the arguments, separated by NUL bytes; an argument that is the single byte 0xFF is
// passed as a null pointer (which counts as an empty argument).
//
// Properties:
//  - the outcome is exactly the walk's: the kind, the help flag, the positionals (views into
//    the given arguments, forming a suffix of them) and the message line;
//  - messages have their fixed forms; the quoted value is in double quotes, well-formed
//    UTF-8 and free of control bytes, and plain printable ASCII stands in it unchanged;
//  - an error or a usage request carries no help flag and no positionals;
//  - the usage summary is its three fixed lines for any program name.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/utf8.h"
#include "tool/command_line.h"
#include "tool/quoted_text.h"

namespace {

// How a parse ended: a command line, a request for the usage summary, or a failure.
enum class Kind { kParsed, kUsageRequested, kError };

void require(bool condition) {
  if (!condition) __builtin_trap();
}

struct Expected {
  Kind kind = Kind::kParsed;
  bool help = false;
  std::size_t firstPositional = 0;
  std::string message;
  std::string badValue;  // for the boolean-value message
};

Expected walk(const std::vector<std::string_view>& arguments) {
  Expected expected;
  std::size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string_view s = arguments[i];
    if (s.size() < 2 || s[0] != '-') break;
    if (s == "--") {
      ++i;
      break;
    }
    const std::string_view flag = s[1] == '-' ? s.substr(2) : s.substr(1);
    if (flag.empty() || flag[0] == '-' || flag[0] == '=') {
      expected.kind = Kind::kError;
      expected.message = "bad flag syntax: " + std::string(s);
      return expected;
    }
    std::string_view name = flag;
    std::optional<std::string_view> value;
    for (std::size_t k = 1; k < flag.size(); ++k) {
      if (flag[k] == '=') {
        name = flag.substr(0, k);
        value = flag.substr(k + 1);
        break;
      }
    }
    if (name == "help") {
      if (!value) {
        expected.help = true;
      } else if (*value == "1" || *value == "t" || *value == "T" || *value == "true" ||
                 *value == "TRUE" || *value == "True") {
        expected.help = true;
      } else if (*value == "0" || *value == "f" || *value == "F" || *value == "false" ||
                 *value == "FALSE" || *value == "False") {
        expected.help = false;
      } else {
        expected.kind = Kind::kError;
        expected.badValue = std::string(*value);
        expected.help = false;
        return expected;
      }
    } else if (name == "h") {
      expected.kind = Kind::kUsageRequested;
      expected.help = false;
      return expected;
    } else {
      expected.kind = Kind::kError;
      expected.message = "flag provided but not defined: -" + std::string(name);
      expected.help = false;
      return expected;
    }
  }
  expected.firstPositional = i;
  return expected;
}

void checkQuoted(std::string_view value, const std::string& quoted) {
  require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  for (std::size_t i = 0; i < quoted.size();) {
    const auto byte = static_cast<unsigned char>(quoted[i]);
    require(byte >= 0x20 && byte != 0x7F);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    const pkgpeek::Utf8Sequence sequence = pkgpeek::decodeUtf8(quoted, i);
    require(sequence.length != 0);
    i += sequence.length;
  }
  bool plain = true;
  for (const char c : value) plain = plain && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  if (plain) require(quoted == "\"" + std::string(value) + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      pieces.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  if (size == 0) pieces.clear();
  std::vector<const char*> pointers;
  std::vector<std::string_view> arguments;
  for (const std::string& piece : pieces) {
    const bool null = piece == "\xFF";
    pointers.push_back(null ? nullptr : piece.c_str());
    arguments.push_back(null ? std::string_view() : std::string_view(piece));
  }

  const auto parse = pkgpeek::parseCommandLine(pointers);
  const Expected expected = walk(arguments);
  const Kind kind = !parse                  ? Kind::kError
                    : parse->usageRequested ? Kind::kUsageRequested
                                            : Kind::kParsed;
  require(kind == expected.kind);
  if (kind == Kind::kUsageRequested) require(parse->positionals.empty());
  switch (kind) {
    case Kind::kParsed: {
      require(parse->helpFlag == expected.help);
      const auto& positionals = parse->positionals;
      require(positionals.size() == arguments.size() - expected.firstPositional);
      for (std::size_t i = 0; i < positionals.size(); ++i) {
        const std::string_view given = arguments[expected.firstPositional + i];
        require(positionals[i] == given);
        if (!given.empty()) require(positionals[i].data() == given.data());
      }
      break;
    }
    case Kind::kUsageRequested:
      break;
    case Kind::kError:
      if (expected.message.empty()) {
        const std::string quoted = pkgpeek::quoteText(expected.badValue);
        checkQuoted(expected.badValue, quoted);
        require(parse.error().text ==
                "invalid boolean value " + quoted + " for -help: parse error");
        require(parse.error().text.find('\n') == std::string::npos);
      } else {
        require(parse.error().text == expected.message);
      }
      break;
  }

  const std::string_view programName = arguments.empty() ? "pkgpeek" : arguments[0];
  require(pkgpeek::usageSummary(programName) ==
          "Usage of " + std::string(programName) + ":\n  -help\n    \tShow command usage\n");
  return 0;
}
