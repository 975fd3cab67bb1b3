// One whole invocation: arguments, a package file and a zone file from the input.
//
// Input:
//   byte 0   bits 0-1: TZ absent, empty, the zone file's path, or ":" and that path
//            bits 2-3: arguments: [package], [extra..., package], [extra...],
//                      or ["--", package, extra...]
//   byte 1   length A of the extra arguments, then A bytes of them, split at NUL bytes; a
//            piece "@" stands for the package's path
//   2 bytes  length Z of the zone file (big-endian), then Z bytes of it
//   the rest the package file
// Both files live in one private directory, made once; other paths among the arguments are
// taken inside it.
//
// Properties:
//  - the exit status is 0 or 2 (1 needs an error document that cannot be encoded);
//  - status 2: standard output empty, standard error a message line and the usage summary;
//  - status 0 with nothing on standard output: the usage request, standard error the usage
//    summary alone;
//  - otherwise standard error is empty and standard output is the help text and a newline,
//    or exactly one line: the envelope with the members error and result in that order,
//    exactly one of them null, the result the fifteen fields in byte order of their keys;
//  - when the package step ran, its error is exactly the reader's failure text after
//    "Could not open package file: ", or a refused build date; a package that opens yields a
//    result or a refused build date.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json_parse.h"
#include "pkgpeek/rpm/package.h"
#include "tool/command_line.h"
#include "tool/run.h"

namespace {

using testkit::JsonNode;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr std::string_view kHelpText =
    "Usage: pkgpeek <path>\n\nArguments:\n\t<path>    Path to the RPM package file you want to "
    "explore.\n\nOptions:\n\t--help    Show this help message and exit.\n\n";

constexpr std::array<std::string_view, 15> kFields = {
    "architecture", "build_date", "build_host", "description", "group",
    "license",      "name",       "packager",   "release",     "size",
    "source_rpm",   "summary",    "url",        "vendor",      "version"};

// The private directory's name; a plain array, so that it outlives every static object and
// the removal at exit can still use it.
char privateDirectory[] = "/tmp/pkgpeek-run-fuzzer-XXXXXX";

void removeDirectory() {
  const std::string path = privateDirectory;
  ::unlink((path + "/package.rpm").c_str());
  ::unlink((path + "/zone").c_str());
  ::rmdir(path.c_str());
}

const std::string& directory() {
  static const std::string path = [] {
    require(mkdtemp(privateDirectory) != nullptr);
    std::atexit(removeDirectory);
    return std::string(privateDirectory);
  }();
  return path;
}

void writeFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    require(wrote > 0);
    done += static_cast<std::size_t>(wrote);
  }
  ::close(fd);
}

// Takes n bytes from the front of the input, or what is left.
std::string_view take(std::string_view& input, std::size_t n) {
  const std::string_view front = input.substr(0, n);
  input.remove_prefix(front.size());
  return front;
}

bool isBuildDateText(std::string_view t) {
  const auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
    }
    return true;
  };
  if (t.size() != 20 && t.size() != 25) return false;
  if (!digits(0, 4) || t[4] != '-' || !digits(5, 2) || t[7] != '-' || !digits(8, 2) ||
      t[10] != 'T' || !digits(11, 2) || t[13] != ':' || !digits(14, 2) || t[16] != ':' ||
      !digits(17, 2)) {
    return false;
  }
  if (t.size() == 20) return t[19] == 'Z';
  return (t[19] == '+' || t[19] == '-') && digits(20, 2) && t[22] == ':' && digits(23, 2);
}

void checkResult(const JsonNode& result) {
  require(result.kind == JsonNode::Kind::kObject && result.keys.size() == kFields.size());
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    require(result.keys[i] == kFields[i]);
    const JsonNode& value = result.values[i];
    if (kFields[i] == "size") {
      require(value.kind == JsonNode::Kind::kNumber);
    } else if (kFields[i] == "group") {
      require(value.kind == JsonNode::Kind::kNull || value.kind == JsonNode::Kind::kArray);
      for (const JsonNode& element : value.elements) {
        require(element.kind == JsonNode::Kind::kString);
      }
    } else {
      require(value.kind == JsonNode::Kind::kString);
      if (kFields[i] == "build_date") require(isBuildDateText(value.text));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view options = take(input, 1);
  const unsigned mode = options.empty() ? 0 : static_cast<unsigned char>(options[0]);
  const std::string_view lengthA = take(input, 1);
  const std::string_view extra =
      take(input, lengthA.empty() ? 0 : static_cast<unsigned char>(lengthA[0]));
  const std::string_view lengthZ = take(input, 2);
  std::size_t zoneLength = 0;
  for (const char c : lengthZ) zoneLength = zoneLength * 256 + static_cast<unsigned char>(c);
  const std::string_view zone = take(input, zoneLength);
  const std::string_view package = input;

  const std::string packagePath = directory() + "/package.rpm";
  const std::string zonePath = directory() + "/zone";
  writeFile(packagePath, package);
  writeFile(zonePath, zone);

  std::vector<std::string> extraArguments;
  if (!extra.empty()) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= extra.size(); ++i) {
      if (i == extra.size() || extra[i] == '\0') {
        const std::string_view piece = extra.substr(start, i - start);
        // Paths stay inside the private directory: a device or a FIFO elsewhere could block
        // the open. Flags and the empty argument stay as they are.
        std::string argument(piece);
        if (piece == "@") {
          argument = packagePath;
        } else if (!piece.empty() && piece[0] != '-') {
          argument = directory() + "/" + argument;
        }
        extraArguments.push_back(std::move(argument));
        start = i + 1;
      }
    }
  }
  std::vector<std::string> argv = {"pkgpeek"};
  switch ((mode >> 2) & 3) {
    case 0:
      argv.push_back(packagePath);
      break;
    case 1:
      argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
      argv.push_back(packagePath);
      break;
    case 2:
      argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
      break;
    default:
      argv.push_back("--");
      argv.push_back(packagePath);
      argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
      break;
  }
  std::vector<std::string> environment = {"LANG=C"};
  switch (mode & 3) {
    case 0:
      break;
    case 1:
      environment.push_back("TZ=");
      break;
    case 2:
      environment.push_back("TZ=" + zonePath);
      break;
    default:
      environment.push_back("TZ=:" + zonePath);
      break;
  }
  std::vector<const char*> argvPointers;
  for (const std::string& argument : argv) argvPointers.push_back(argument.c_str());
  std::vector<const char*> envPointers;
  for (const std::string& entry : environment) envPointers.push_back(entry.c_str());
  envPointers.push_back(nullptr);

  const pkgpeek::Invocation invocation = pkgpeek::run(argvPointers, envPointers.data());
  require(invocation.exitStatus == 0 || invocation.exitStatus == 2);
  const std::string usage = pkgpeek::usageSummary("pkgpeek");
  if (invocation.exitStatus == 2) {
    require(invocation.standardOutput.empty());
    const std::string& err = invocation.standardError;
    require(err.size() > usage.size() && err.ends_with("\n" + usage));
    return 0;
  }
  if (invocation.standardOutput.empty()) {
    require(invocation.standardError == usage);
    return 0;
  }
  require(invocation.standardError.empty());
  if (invocation.standardOutput == kHelpText) return 0;

  const std::string& out = invocation.standardOutput;
  require(out.back() == '\n' && out.find('\n') == out.size() - 1);
  const auto document = testkit::parseJson(std::string_view(out).substr(0, out.size() - 1));
  require(document.has_value() && document->kind == JsonNode::Kind::kObject);
  require(document->keys.size() == 2 && document->keys[0] == "error" &&
          document->keys[1] == "result");
  const JsonNode& error = document->values[0];
  const JsonNode& result = document->values[1];
  require((error.kind == JsonNode::Kind::kNull) != (result.kind == JsonNode::Kind::kNull));
  if (result.kind != JsonNode::Kind::kNull) checkResult(result);
  if (error.kind != JsonNode::Kind::kNull) require(error.kind == JsonNode::Kind::kString);

  // Which path did the package step get? The grammar itself has a fuzzer of its own.
  const std::vector<const char*> arguments(argvPointers.begin() + 1, argvPointers.end());
  const auto parse = pkgpeek::parseCommandLine(arguments);
  require(parse.ok() && !parse->usageRequested);
  const auto& positionals = parse->positionals;
  const std::string_view path = positionals.empty() ? std::string_view() : positionals[0];
  if (path.empty()) {
    require(error.text == "Path cannot be empty!");
    return 0;
  }
  const std::string refusal =
      "Could not convert data to JSON: json: error calling marshalJson for type DateTime: "
      "DateTime.marshalJson: ";
  if (path != packagePath) {
    require(error.kind == JsonNode::Kind::kString &&
            (error.text.starts_with("Could not open package file: ") ||
             error.text.starts_with(refusal)));
    return 0;
  }
  const auto opened = pkgpeek::rpm::openPackage(packagePath);
  if (!opened) {
    require(error.text == "Could not open package file: " + opened.error().text);
  } else if (error.kind != JsonNode::Kind::kNull) {
    require(error.text == refusal + "timezone hour outside of range [0,23]");
  }
  return 0;
}
