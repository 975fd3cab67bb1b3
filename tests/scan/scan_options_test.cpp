// The command line of pkgpeek-scan: what each form of an option gives, and the messages of
// the command lines that are refused.
#include "scan/scan_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pkgpeek::scan::parseScanOptions;
using pkgpeek::scan::ProgressChoice;
using pkgpeek::scan::ScanOptions;

// Builds the argument vector that main would receive, with the program name at index 0, and hands
// it to the parser. The strings live only as long as this call, so whatever the tests read from
// the result afterwards, error text included, must not point into them.
pkgpeek::Result<ScanOptions> parse(std::vector<std::string> arguments) {
  // This has to come before the pointers are collected, because inserting moves the strings and
  // would leave earlier pointers dangling.
  arguments.insert(arguments.begin(), "pkgpeek-scan");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  // As in main, the entry after the last argument is null and is not counted: {"-j0", "p"} gives a
  // count of 3 and four pointers.
  argv.push_back(nullptr);
  return parseScanOptions(static_cast<int>(arguments.size()), argv.data());
}

// Each row is compared field by field, so a row also shows what its options leave alone. A jobs
// value of 0 stands for a command line that gives no number, which is why an explicit 0 can be
// refused elsewhere.
TEST(ScanOptions, Accepted) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    unsigned jobs;
    std::vector<std::string> lists;
    bool nulSeparated;
    ProgressChoice progress;
    std::vector<std::string> paths;
  };
  // The value expected when neither --progress nor --no-progress is given.
  const auto kAuto = ProgressChoice::kIfTerminal;
  // Repeated options differ: for jobs the last one wins, so -j12 then --jobs=1 gives 1, while
  // lists add up, so "-T b p -Ta -T-" gives b, a, - and leaves p as a path. In -0T- the 0 takes no
  // argument, so T is read next and takes the remaining "-" as its list.
  const Case cases[] = {
      {"paths only", {"a", "b"}, 0, {}, false, kAuto, {"a", "b"}},
      {"options after and between paths keep the paths' order",
       {"a", "-j", "3", "b", "--progress", "c"},
       3,
       {},
       false,
       ProgressChoice::kAlways,
       {"a", "b", "c"}},
      {"jobs attached and with =", {"-j12", "--jobs=1", "x"}, 1, {}, false, kAuto, {"x"}},
      {"the largest number of jobs", {"-j", "1024", "x"}, 1024, {}, false, kAuto, {"x"}},
      {"a list alone", {"--files-from=list"}, 0, {"list"}, false, kAuto, {}},
      {"lists in the order given",
       {"-T", "b", "p", "-Ta", "-T-"},
       0,
       {"b", "a", "-"},
       false,
       kAuto,
       {"p"}},
      {"short options in one argument, the list from standard input",
       {"-0T-"},
       0,
       {"-"},
       true,
       kAuto,
       {}},
      {"long forms", {"--null", "--files-from", "l", "p"}, 0, {"l"}, true, kAuto, {"p"}},
      {"the last progress option counts",
       {"--progress", "--no-progress", "p"},
       0,
       {},
       false,
       ProgressChoice::kNever,
       {"p"}},
      {"a lone dash is a path", {"-"}, 0, {}, false, kAuto, {"-"}},
      {"after --, paths that look like options",
       {"--", "-j", "--help"},
       0,
       {},
       false,
       kAuto,
       {"-j", "--help"}},
      {"an empty path", {""}, 0, {}, false, kAuto, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse(c.arguments);
    // The result is dereferenced below, so a refused command line must end the test here.
    ASSERT_TRUE(result.ok()) << result.error().text;
    const ScanOptions& options = *result;
    EXPECT_EQ(options.jobs, c.jobs);
    EXPECT_EQ(options.lists, c.lists);
    EXPECT_EQ(options.nulSeparated, c.nulSeparated);
    EXPECT_EQ(options.progress, c.progress);
    EXPECT_EQ(options.paths, c.paths);
    EXPECT_FALSE(options.help || options.version);
  }
  // Neither command line names anything to read, yet both are accepted: help and version are
  // exempt from that requirement.
  EXPECT_TRUE(parse({"--help"})->help);
  EXPECT_TRUE(parse({"--vers"})->version);  // long options may be abbreviated
}

// The given values are the upper limits named in the refusal messages, so this also shows that
// 1024 and 86400 are themselves allowed.
TEST(ScanOptions, TransfersOfUrls) {
  const ScanOptions defaults = parse({"u"}).value();
  EXPECT_EQ(defaults.connections, 16U);
  EXPECT_EQ(defaults.timeoutSeconds, 60U);
  const ScanOptions given = parse({"--connections=1024", "--timeout", "86400", "u"}).value();
  EXPECT_EQ(given.connections, 1024U);
  EXPECT_EQ(given.timeoutSeconds, 86400U);
}

// Repositories are stored apart from the paths, and beforePath ties them together: it is the
// number of paths that came earlier on the command line.
TEST(ScanOptions, RepositoriesKeepTheirPlaceAmongThePaths) {
  const ScanOptions alone = parse({"--repo=https://m.example/r"}).value();
  ASSERT_EQ(alone.repositories.size(), 1U);
  EXPECT_EQ(alone.repositories[0].location, "https://m.example/r");
  EXPECT_TRUE(alone.paths.empty());

  // When r1 is read only a has been seen, giving 1; at r2 both a and b have, giving 2. A parser
  // that gathered the paths after all the options would lose these places.
  const ScanOptions mixed = parse({"a", "--repo", "r1", "b", "--repo=r2", "--", "c"}).value();
  EXPECT_EQ(mixed.paths, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(mixed.repositories.size(), 2U);
  EXPECT_EQ(mixed.repositories[0].location, "r1");
  EXPECT_EQ(mixed.repositories[0].beforePath, 1U);  // after a
  EXPECT_EQ(mixed.repositories[1].location, "r2");
  EXPECT_EQ(mixed.repositories[1].beforePath, 2U);  // after b, before c
  EXPECT_FALSE(parse({"p", "--repo"}).ok());

  // A repository and a database before the same path keep their order on the command line.
  const ScanOptions both = parse({"--installed=d1", "--repo=r", "--installed=d2", "a"}).value();
  ASSERT_EQ(both.repositories.size(), 1U);
  ASSERT_EQ(both.databases.size(), 2U);
  EXPECT_EQ(both.databases[0].beforePath, 0U);
  EXPECT_EQ(both.repositories[0].beforePath, 0U);
  // All three have beforePath 0 and sit in two separate vectors, so only order can tell that d1
  // comes before r and r before d2. The test compares the values with each other and doesn't fix
  // the numbers.
  EXPECT_LT(both.databases[0].order, both.repositories[0].order);
  EXPECT_LT(both.repositories[0].order, both.databases[1].order);
}

// Two letters are enough for --check, but --c alone also fits --connections and is refused as
// ambiguous.
TEST(ScanOptions, CheckIsAskedForByItsNameOrAnAbbreviation) {
  EXPECT_FALSE(parse({"p"}).value().check);
  EXPECT_TRUE(parse({"p", "--check"}).value().check);
  EXPECT_TRUE(parse({"--ch", "p"}).value().check);
}

TEST(ScanOptions, Refused) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
  };
  // A number is quoted as it was typed, and "-1" after -j is taken as its argument, not as an
  // option. An unknown long option is quoted with its value, as in '--frobnicate=1', whereas a
  // known one that takes none is quoted without it, as in '--null'. In -0x the 0 is valid, so only
  // x is named.
  const Case cases[] = {
      {"nothing to read", {}, "no PATH and no --files-from list given"},
      {"options but nothing to read", {"-j", "2", "-0"}, "no PATH and no --files-from list given"},
      {"zero jobs", {"-j0", "p"}, "invalid number of jobs '0' (1 to 1024)"},
      {"too many jobs", {"--jobs=1025", "p"}, "invalid number of jobs '1025' (1 to 1024)"},
      {"jobs not a number", {"-j", "4x", "p"}, "invalid number of jobs '4x' (1 to 1024)"},
      {"jobs negative", {"-j", "-1", "p"}, "invalid number of jobs '-1' (1 to 1024)"},
      {"jobs empty", {"--jobs=", "p"}, "invalid number of jobs '' (1 to 1024)"},
      {"zero connections",
       {"--connections=0", "u"},
       "invalid number of connections '0' (1 to 1024)"},
      {"too many connections",
       {"--connections", "1025", "u"},
       "invalid number of connections '1025' (1 to 1024)"},
      {"a time-out that is no whole number",
       {"--timeout=1.5", "u"},
       "invalid time-out '1.5' (1 to 86400 seconds)"},
      {"an unknown long option", {"p", "--frobnicate=1"}, "unrecognized option '--frobnicate=1'"},
      {"an ambiguous abbreviation", {"--n", "p"}, "ambiguous option '--n'"},
      {"an unknown short option in a cluster", {"-0x", "p"}, "invalid option -- 'x'"},
      {"a long option without its argument",
       {"p", "--files-from"},
       "option '--files-from' requires an argument"},
      // --jobs has the lowest of the long options' own values.
      {"the first long option without its argument",
       {"p", "--jobs"},
       "option '--jobs' requires an argument"},
      {"a short option without its argument", {"p", "-j"}, "option requires an argument -- 'j'"},
      {"an argument where none is taken",
       {"--null=yes", "p"},
       "option '--null' doesn't allow an argument"},
      {"an argument to --check",
       {"--check=yes", "p"},
       "option '--check' doesn't allow an argument"},
      {"an abbreviation of --check and --connections", {"--c", "p"}, "ambiguous option '--c'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse(c.arguments);
    ASSERT_FALSE(result.ok());
    // The whole text must match, so any change of wording in the parser has to be made in this
    // table too.
    EXPECT_EQ(result.error().text, c.message);
  }
}

}  // namespace
