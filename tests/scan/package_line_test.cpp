// The line of a walked package, formed after the walk listed it: a file replaced by a named
// pipe is refused at once, and every other outcome reads as pkgpeek's line for the path.
#include "scan/package_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/rpm_image_builder.h"
#include "scan/input_list.h"

namespace {

namespace fs = std::filesystem;
using pkgpeek::scan::ScanInput;

class CollectingSink final : public pkgpeek::scan::InputSink {
 public:
  bool add(ScanInput&& input) override {
    inputs.push_back(std::move(input));
    return true;
  }
  std::vector<ScanInput> inputs;
};

// Grants every buffer.
class UnboundedGate final : public pkgpeek::rpm::MemoryGate {
 public:
  bool acquire(std::size_t) override { return true; }
  void release(std::size_t) override {}
};

std::string lineOf(const ScanInput& input) {
  pkgpeek::SharedLocalZone zone(std::string_view("UTC"));
  pkgpeek::scan::PackageLineFormer former(zone);
  pkgpeek::StringSink sink;
  UnboundedGate gate;
  auto kind = former.formLine(input, sink, gate);
  return kind ? sink.bytes : "failed: " + kind.error().text;
}

testkit::Bytes package(const std::string& name) {
  testkit::PackageBuilder builder;
  builder.header().addString(testkit::Tag::kName, name);
  return builder.build();
}

TEST(WalkedPackageLine, IsFormedFromTheFileFoundAtReadTime) {
  char pattern[] = "/tmp/package-line-test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string victim = root + "/d/zz-victim.rpm";
  const struct {
    const char* name;
    std::function<void()> replace;
    std::string expected;  // empty: pkgpeek's line for the path, with the "path" member
  } cases[] = {
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(victim.c_str(), 0600), 0); },
       R"({"error":"Could not open package file: open )" + victim +
           R"(: not a regular file","path":")" + victim + R"(","result":null})" + "\n"},
      {"a directory", [&] { fs::create_directory(victim); },
       R"({"error":"Could not open package file: open )" + victim +
           R"(: not a regular file","path":")" + victim + R"(","result":null})" + "\n"},
      {"nothing", [] {}, ""},
      {"a dangling link", [&] { fs::create_symlink("missing", victim); }, ""},
      {"another package", [&] { ASSERT_TRUE(testkit::writeFile(victim, package("other"))); }, ""},
      {"bytes that are no package", [&] { ASSERT_TRUE(testkit::writeFile(victim, "junk")); }, ""},
  };
  ::alarm(60);  // an open that waits for a writer ends the test here instead of hanging it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(root + "/d");
    ASSERT_TRUE(testkit::writeFile(victim, package("victim")));
    CollectingSink walked;
    ASSERT_TRUE(pkgpeek::scan::walkDirectory(root, walked));
    ASSERT_EQ(walked.inputs.size(), 1u);
    ASSERT_EQ(walked.inputs[0].path, victim);
    ASSERT_TRUE(walked.inputs[0].directory);
    fs::remove(victim);
    c.replace();
    const std::string line = lineOf(walked.inputs[0]);
    EXPECT_EQ(line, c.expected.empty() ? lineOf(ScanInput{victim, {}}) : c.expected);
    fs::remove_all(root + "/d");
  }
  ::alarm(0);
  fs::remove_all(root);
}

}  // namespace
