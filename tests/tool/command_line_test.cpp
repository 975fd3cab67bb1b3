/*
 * Checks the command-line parser against a table of argument lists and the usage summary against
 * its exact text. Each row goes through parseCommandLine, and its outcome is first sorted into one
 * of three kinds, which decides what else can be compared.
 */
#include "tool/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace pkgpeek {
namespace {

// How a parse ended: a command line, a request for the usage summary, or a failure.
enum class Kind { kParsed, kUsageRequested, kError };

struct Case {
  const char* name;
  // Plain pointers rather than strings, so that a row can hold a null argument, which is expected
  // to come out as an empty positional.
  std::vector<const char*> arguments;
  Kind kind;
  bool helpFlag = false;
  std::vector<std::string_view> positionals = {};
  // Stays empty for rows that do not fail; the comparison below relies on that.
  std::string message = {};
};

TEST(CommandLine, ParsesArgumentsAfterTheProgramName) {
  // The rows fix that the first positional ends the flags: after "a b", "-help" is kept as text. A
  // first "--" also ends them and is dropped, while a second one is kept. Arguments are taken in
  // order, so "-x" before "-h" is an error but "-h" before "-x" asks for usage. Messages on syntax
  // quote the argument as typed, while those on undefined flags show one dash and no value:
  // "--x=1" is reported as -x.
  const Case cases[] = {
      {"nothing", {}, Kind::kParsed},
      {"empty argument", {"", "-help"}, Kind::kParsed, false, {"", "-help"}},
      {"lone dash", {"-"}, Kind::kParsed, false, {"-"}},
      {"null argument", {nullptr, "x"}, Kind::kParsed, false, {"", "x"}},
      {"double dash", {"--", "-x", "--"}, Kind::kParsed, false, {"-x", "--"}},
      {"positionals verbatim",
       {"a b", "-help", "--x=1"},
       Kind::kParsed,
       false,
       {"a b", "-help", "--x=1"}},
      {"help", {"-help"}, Kind::kParsed, true},
      {"help, two dashes, path", {"--help", "p.rpm"}, Kind::kParsed, true, {"p.rpm"}},
      {"next argument is no value", {"-help", "false"}, Kind::kParsed, true, {"false"}},
      {"help false", {"--help=false", "p"}, Kind::kParsed, false, {"p"}},
      {"help T", {"-help=T"}, Kind::kParsed, true},
      {"help 0", {"-help=0"}, Kind::kParsed, false},
      {"last help wins, false", {"-help", "-help=False", "p"}, Kind::kParsed, false, {"p"}},
      {"last help wins, true", {"-help=f", "--help=TRUE"}, Kind::kParsed, true},
      {"three dashes", {"---x"}, Kind::kError, false, {}, "bad flag syntax: ---x"},
      {"dash equals", {"-=x"}, Kind::kError, false, {}, "bad flag syntax: -=x"},
      {"two dashes equals", {"--="}, Kind::kError, false, {}, "bad flag syntax: --="},
      {"help yes",
       {"-help=yes"},
       Kind::kError,
       false,
       {},
       R"(invalid boolean value "yes" for -help: parse error)"},
      {"help empty value",
       {"-help="},
       Kind::kError,
       false,
       {},
       R"(invalid boolean value "" for -help: parse error)"},
      {"value quoted with escapes",
       {"--help=a\"\t\x01"},
       Kind::kError,
       false,
       {},
       R"(invalid boolean value "a\"\t\x01" for -help: parse error)"},
      {"lower-case word not in the table",
       {"-help=tRue"},
       Kind::kError,
       false,
       {},
       R"(invalid boolean value "tRue" for -help: parse error)"},
      {"other case", {"-HELP"}, Kind::kError, false, {}, "flag provided but not defined: -HELP"},
      {"undefined with value",
       {"--x=1"},
       Kind::kError,
       false,
       {},
       "flag provided but not defined: -x"},
      {"name ends at first equals",
       {"-a=b=c"},
       Kind::kError,
       false,
       {},
       "flag provided but not defined: -a"},
      {"error after help",
       {"-help", "-x", "-h"},
       Kind::kError,
       false,
       {},
       "flag provided but not defined: -x"},
      {"h", {"-h"}, Kind::kUsageRequested},
      {"h, two dashes", {"--h"}, Kind::kUsageRequested},
      {"h with value", {"-h=1"}, Kind::kUsageRequested},
      {"h with any value", {"--h=no"}, Kind::kUsageRequested},
      {"h after help", {"-help", "-h", "-x"}, Kind::kUsageRequested},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<CommandLine> parse = parseCommandLine(c.arguments);
    // Failure has to be tested first, because parse-> may only be used when there is a value.
    const Kind kind = !parse                  ? Kind::kError
                      : parse->usageRequested ? Kind::kUsageRequested
                                              : Kind::kParsed;
    // A wrong kind ends the whole test here, before the lines below could read a value or an error
    // that does not exist.
    ASSERT_EQ(kind, c.kind);
    EXPECT_EQ(parse ? std::string() : parse.error().text, c.message);
    // For a usage request helpFlag and positionals are not compared, so the row "h after help"
    // says nothing about the -help it met earlier.
    if (c.kind != Kind::kParsed) continue;
    EXPECT_EQ(parse->helpFlag, c.helpFlag);
    EXPECT_EQ(parse->positionals, c.positionals);
  }
}

// The name must appear with its path, not shortened to the last part. The spaces and the tab
// before the description are part of the expected text.
TEST(CommandLine, UsageSummaryShowsTheNameAsInvoked) {
  EXPECT_EQ(usageSummary("./bin/pkgpeek"),
            "Usage of ./bin/pkgpeek:\n  -help\n    \tShow command usage\n");
}

}  // namespace
}  // namespace pkgpeek
