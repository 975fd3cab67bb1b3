/*
 * Turns the command line into a ScanOptions, or into a Failure whose text names the first argument
 * refused, and builds the usage, help and version texts. parseScanOptions() loops over getopt_long
 * and switches on the value it returns, which the option table ties to each long name. Count
 * options share setCount(), which learns the field and its limit from countOption(). Error texts
 * are rebuilt from getopt's globals and the same table, so an option's value, table entry, switch
 * case and help text have to change together.
 */
#include "scan/scan_options.h"

#include <getopt.h>

#include <array>
#include <charconv>

#include "pkgpeek/version.h"

namespace pkgpeek::scan {
namespace {

constexpr std::string_view kProgramName = "pkgpeek-scan";

// Long options have values of their own above any character, so that a failure tells which
// one it was from optopt alone.
enum LongOption : int {
  // 256 is one more than any unsigned char, so a test against kJobs tells a long option from a
  // letter such as 'j' (106).
  kJobs = 256,
  kFilesFrom,
  kNull,
  kProgress,
  kNoProgress,
  kHelp,
  kVersion,
  kConnections,
  kTimeout,
  kRepo,
  kInstalled,
  kEpoch,
  kCheck,
};

// Thirteen options and the all-null entry that getopt_long needs to find the end; the loops over
// the table skip that entry by its null name. A null flag makes getopt_long return the last field.
constexpr std::array<option, 14> kLongOptions = {{
    {"jobs", required_argument, nullptr, kJobs},
    {"files-from", required_argument, nullptr, kFilesFrom},
    {"null", no_argument, nullptr, kNull},
    {"progress", no_argument, nullptr, kProgress},
    {"no-progress", no_argument, nullptr, kNoProgress},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"connections", required_argument, nullptr, kConnections},
    {"timeout", required_argument, nullptr, kTimeout},
    {"repo", required_argument, nullptr, kRepo},
    {"installed", required_argument, nullptr, kInstalled},
    {"epoch", no_argument, nullptr, kEpoch},
    {"check", no_argument, nullptr, kCheck},
    {nullptr, 0, nullptr, 0},
}};

// "-" first: paths come back in place, as option 1, so the order needs no permutation; ":"
// tells a missing argument from an unknown option.
constexpr const char* kShortOptions = "-:j:T:0";

// Searches by value, not by position, because optopt holds the option's value after a failure.
std::string longName(int value) {
  for (const option& known : kLongOptions) {
    if (known.name != nullptr && known.val == value) return std::string("--") + known.name;
  }
  return "--";
}

// An unknown "--name[=value]" either matches no option or begins more than one.
std::string unknownLongOption(std::string_view given) {
  // For "--foo=3" the '=' is at 5, so 3 characters from position 2 give "foo". Without '=' npos -
  // 2 is still far beyond the end, and substr takes all the rest. The argument must have at least
  // two characters.
  const std::string_view name = given.substr(2, given.find('=') - 2);
  int matches = 0;
  for (const option& known : kLongOptions) {
    // Mirrors getopt's acceptance of unique prefixes: "--n" begins both "null" and "no-progress",
    // so it is ambiguous, while "--no" begins one and never gets here.
    if (known.name != nullptr && std::string_view(known.name).starts_with(name)) ++matches;
  }
  return std::string(matches > 1 ? "ambiguous option '" : "unrecognized option '") +
         std::string(given) + "'";
}

// A whole number from 1 to most.
std::optional<unsigned> parseCount(std::string_view text, unsigned most) {
  unsigned count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // from_chars takes no sign or leading space and reports overflow, so "+8", "-1" and "4294967296"
  // fail; "8x" fails because the end is not reached.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  if (count == 0 || count > most) return {};
  return count;
}

// What a count option sets, its largest value, and how a refusal names it.
struct CountOption {
  // A pointer to member lets one setCount() fill any of the three fields, which must all be
  // unsigned.
  unsigned ScanOptions::*value;
  unsigned most;
  const char* what;
  const char* unit;
};

// The last return serves both 'j' and kJobs, and also whatever has no branch above, so a new count
// option needs its own.
CountOption countOption(int option) {
  if (option == kConnections) {
    return {&ScanOptions::connections, kMaxConnections, "number of connections", ""};
  }
  if (option == kTimeout) {
    return {&ScanOptions::timeoutSeconds, kMaxTimeoutSeconds, "time-out", " seconds"};
  }
  return {&ScanOptions::jobs, kMaxJobs, "number of jobs", ""};
}

// Sets the count that option (-j, --jobs, --connections or --timeout) gives; refused when
// text is not a count from 1 to the option's largest.
Result<void> setCount(int option, std::string_view text, ScanOptions& options) {
  const CountOption count = countOption(option);
  const auto value = parseCount(text, count.most);
  if (!value) {
    // "--timeout=0" gives "invalid time-out '0' (1 to N seconds)", N being the largest value.
    return Failure{"invalid " + std::string(count.what) + " '" + std::string(text) + "' (1 to " +
                   std::to_string(count.most) + count.unit + ")"};
  }
  // Written only after the check, so a refused count leaves the field as it was.
  options.*count.value = *value;
  return {};
}

Failure failure(std::string message) {
  return Failure{std::move(message)};
}

}  // namespace

// The first refusal ends the parse, and --help does not: a bad option after it is still an error.
// getopt keeps its place in globals, so two parses must not run at once.
Result<ScanOptions> parseScanOptions(int argc, char** argv) {
  ScanOptions options;
  // Stops getopt from printing messages of its own; the caller gets them as a Failure.
  opterr = 0;
  optind = 0;  // 0 starts getopt afresh, whatever an earlier parse left behind
  for (;;) {
    const int choice = getopt_long(argc, argv, kShortOptions, kLongOptions.data(), nullptr);
    if (choice == -1) break;
    switch (choice) {
      case 1:
        options.paths.emplace_back(optarg);
        break;
      case 'j':
      case kJobs:
      case kConnections:
      case kTimeout:
        if (Result<void> set = setCount(choice, optarg, options); !set) {
          return std::move(set).error();
        }
        break;
      case 'T':
      case kFilesFrom:
        options.lists.emplace_back(optarg);
        break;
      case kRepo:
        // The first number is how many PATHs came before, the second a running count shared with
        // --installed. For "a.rpm --repo=R --installed=D b.rpm", R gets 1 and 0, D gets 1 and 1:
        // same place among the PATHs, R ahead of D.
        options.repositories.push_back(
            {options.paths.size(), options.repositories.size() + options.databases.size(), optarg});
        break;
      case kInstalled:
        options.databases.push_back(
            {options.paths.size(), options.repositories.size() + options.databases.size(), optarg});
        break;
      case kEpoch:
        options.epoch = true;
        break;
      case '0':
      case kNull:
        options.nulSeparated = true;
        break;
      case kProgress:
        // The last of --progress and --no-progress wins.
        options.progress = ProgressChoice::kAlways;
        break;
      case kNoProgress:
        options.progress = ProgressChoice::kNever;
        break;
      case kCheck:
        options.check = true;
        break;
      case kHelp:
        options.help = true;
        break;
      case kVersion:
        options.version = true;
        break;
      case ':':
        // A long option is named through the table; for a bare "-j" optopt is the letter itself.
        if (optopt >= kJobs)
          return failure("option '" + longName(optopt) + "' requires an argument");
        return failure(std::string("option requires an argument -- '") + static_cast<char>(optopt) +
                       "'");
      default:
        // getopt leaves optopt at 0 when a long name is unknown or ambiguous, and has already
        // stepped past that word, hence the - 1.
        if (optopt == 0) return failure(unknownLongOption(argv[optind - 1]));
        // A known long option that takes no value was given one, as in "--null=1".
        if (optopt >= kJobs) {
          return failure("option '" + longName(optopt) + "' doesn't allow an argument");
        }
        return failure(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
    }
  }
  // After "--" getopt stops, and the words left are paths even if they begin with '-'.
  for (int i = optind; i < argc; ++i) options.paths.emplace_back(argv[i]);
  // --help and --version need no input. A list counts as input by being named, even if it turns
  // out empty.
  if (!options.help && !options.version && options.paths.empty() && options.lists.empty() &&
      options.repositories.empty() && options.databases.empty()) {
    return failure("no PATH and no --files-from list given");
  }
  return options;
}

// Follows the error text when the command line is refused.
std::string usageSummary() {
  return "Usage: " + std::string(kProgramName) + " [OPTION]... [PATH]...\n" + "Try '" +
         std::string(kProgramName) + " --help' for more information.\n";
}

// The defaults for connections and time-out come from the batch constants, so those numbers follow
// the code; the rest of the text is kept in step by hand.
std::string helpText() {
  return "Usage: " + std::string(kProgramName) +
         " [OPTION]... [PATH]...\n"
         "Print one line of JSON per RPM package, in input order: the document that pkgpeek\n"
         "prints for the package, with one more member, \"path\".\n"
         "\n"
         "Each PATH is a package file, or a directory searched recursively for regular files\n"
         "whose names end in .rpm (in byte order of their paths; symbolic links to files are\n"
         "followed, to directories not), or an http:// or https:// URL of a package, of which\n"
         "only the header is fetched, with range requests.\n"
         "\n"
         "A repository (--repo) is a directory or an http:// or https:// URL that holds\n"
         "repodata/repomd.xml: its packages come in the order of its primary file, which is\n"
         "checked against repomd.xml's checksum first, each read with one range request\n"
         "for its header when the index tells where the header ends.\n"
         "\n"
         "  -j, --jobs=N           read with N threads (default: the CPUs available)\n"
         "  -T, --files-from=LIST  also read package paths from LIST, one per line;\n"
         "                         '-' is standard input; lists are read after the\n"
         "                         PATHs, in the order given\n"
         "  -0, --null             paths in LIST end with a NUL byte, not a line feed\n"
         "      --repo=URL|DIR     read every package of a yum/dnf repository, in its\n"
         "                         place among the PATHs; may be given more than once\n"
         "      --installed=PATH   also read the installed packages recorded in the rpm\n"
         "                         database at PATH (a root such as an unpacked image,\n"
         "                         a database directory or file), one line per record,\n"
         "                         at its place among the PATHs\n"
         "      --epoch            add \"epoch\" (an integer, or null) to each result\n"
         "      --connections=N    fetch at most N URLs at once (default " +
         std::to_string(batch::kDefaultConnections) +
         ")\n"
         "      --timeout=SECONDS  give up on a URL after SECONDS, retries included\n"
         "                         (default " +
         std::to_string(batch::kDefaultTimeoutSeconds) +
         ")\n"
         "      --check            add \"check\" to each package's line: its header digest\n"
         "                         (\"ok\", \"mismatch\", \"absent\") and what its OpenPGP\n"
         "                         signature claims (algorithm, key ID, creation time),\n"
         "                         parsed, not verified\n"
         "      --progress         show progress on standard error even if it is no terminal\n"
         "      --no-progress      never show progress\n"
         "      --help             print this help and exit\n"
         "      --version          print the version and exit\n"
         "\n"
         "Exit status: 0 if every package was read, 1 if a line is an error document,\n"
         "2 for a command-line error or a list that cannot be read, 3 if the output failed,\n"
         "130 or 143 if ended by SIGINT or SIGTERM (after the line being written).\n";
}

// The version is joined to its neighbours as adjacent literals, so PKGPEEK_VERSION must be a
// string literal.
std::string versionText() {
  return std::string(kProgramName) + " " PKGPEEK_VERSION "\n";
}

}  // namespace pkgpeek::scan
