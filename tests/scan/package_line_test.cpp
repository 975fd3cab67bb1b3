// The line of a walked package, formed after the walk listed it: a file replaced by a named
// pipe is refused at once, and every other outcome reads as pkgpeek's line for the path. A
// listed file's line is pkgpeek's line for its path, though the scan reads it ahead.
#include "scan/package_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "batch/engine.h"
#include "batch/input_list.h"
#include "kit/files.h"
#include "kit/rpm_image_builder.h"

namespace {

namespace fs = std::filesystem;
using pkgpeek::batch::Input;

class CollectingSink final : public pkgpeek::batch::InputSink {
 public:
  bool add(Input&& input) override {
    inputs.push_back(std::move(input));
    return true;
  }
  std::vector<Input> inputs;
};

std::string lineOf(const Input& input) {
  pkgpeek::scan::PackageLineFormer former(
      std::make_shared<pkgpeek::SharedLocalZone>(std::string_view("UTC")));
  pkgpeek::StringSink sink;
  pkgpeek::batch::Worker worker;  // outside any engine: every charge is granted
  auto kind = former.formLine(input, sink, worker);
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
    ASSERT_TRUE(pkgpeek::batch::walkDirectory(root, walked));
    ASSERT_EQ(walked.inputs.size(), 1u);
    ASSERT_EQ(walked.inputs[0].path, victim);
    ASSERT_TRUE(walked.inputs[0].directory);
    fs::remove(victim);
    c.replace();
    const std::string line = lineOf(walked.inputs[0]);
    EXPECT_EQ(line, c.expected.empty() ? lineOf(Input{victim, {}}) : c.expected);
    fs::remove_all(root + "/d");
  }
  ::alarm(0);
  fs::remove_all(root);
}

// pkgpeek's own line for the path: its open, one request per part, and the "path" member.
std::string pkgpeekLine(const std::string& path) {
  pkgpeek::SharedLocalZone zone(std::string_view("UTC"));
  pkgpeek::StringSink sink;
  const pkgpeek::JsonMember member[] = {{"path", pkgpeek::JsonValue::text(path)}};
  auto kind = pkgpeek::writePackageDocumentLine(path, zone, member, sink);
  return kind ? sink.bytes : "failed: " + kind.error().text;
}

// Writes the bytes into the named pipe at once (an atomic write, below PIPE_BUF) and closes it.
void feedAtOnce(const std::string& path, const testkit::Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

// A listed file is read ahead, and its line stays pkgpeek's line for the path: a header that
// runs past the read-ahead, a file shorter than the first read, files that are no regular
// file, a named pipe.
TEST(ListedPackageLine, IsPkgpeeksLineForThePath) {
  char pattern[] = "/tmp/package-line-test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  testkit::PackageBuilder large;
  large.header()
      .addString(testkit::Tag::kName, "large")
      .addString(testkit::Tag::kDescription, std::string(20000, 'd'));
  const testkit::Bytes largeImage = large.build();
  const testkit::Bytes smallImage = package("small");
  const struct {
    const char* name;
    testkit::Bytes bytes;
  } files[] = {
      {"small.rpm", smallImage},
      {"large.rpm", largeImage},
      {"large-cut-in-store.rpm", testkit::Bytes(largeImage.begin(), largeImage.begin() + 17000)},
      {"cut-in-lead.rpm", testkit::Bytes(smallImage.begin(), smallImage.begin() + 50)},
      {"cut-in-header.rpm", testkit::Bytes(smallImage.begin(), smallImage.end() - 3)},
      {"empty.rpm", {}},
  };
  for (const auto& f : files) ASSERT_TRUE(testkit::writeFile(root + "/" + f.name, f.bytes));
  fs::create_directory(root + "/directory.rpm");
  const std::string paths[] = {root + "/small.rpm",
                               root + "/large.rpm",
                               root + "/large-cut-in-store.rpm",
                               root + "/cut-in-lead.rpm",
                               root + "/cut-in-header.rpm",
                               root + "/empty.rpm",
                               root + "/directory.rpm",
                               root + "/missing.rpm",
                               "/dev/null",
                               ""};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(lineOf(Input{path, {}}), pkgpeekLine(path));
  }

  const std::string fifo = root + "/fifo.rpm";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_LT(smallImage.size(), std::size_t{PIPE_BUF});
  ::alarm(60);  // a reader left waiting for its writer ends the test here
  std::thread writer(feedAtOnce, fifo, smallImage);
  const std::string scanned = lineOf(Input{fifo, {}});
  writer.join();
  writer = std::thread(feedAtOnce, fifo, smallImage);
  EXPECT_EQ(scanned, pkgpeekLine(fifo));
  writer.join();
  ::alarm(0);
  EXPECT_NE(scanned.find(R"("name":"small")"), std::string::npos) << scanned;
  fs::remove_all(root);
}

}  // namespace
