// pkgpeek-scan's lines on the ordered engine, with a line former that takes a random while
// per line: the output is every line in input order whatever the threads, the window and the
// limits, the window holds, and a failed output stops everything without a hang.
#include "scan/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using pkgpeek::DocumentKind;
using pkgpeek::Failure;
using pkgpeek::JsonSink;
using pkgpeek::Result;
using pkgpeek::batch::Input;
using pkgpeek::scan::LineCounts;
using pkgpeek::scan::LineFormer;
using pkgpeek::scan::LineSummary;
using pkgpeek::scan::LineWriterSettings;

struct LinePlan {
  std::size_t size;
  bool isError = false;
  bool fails = false;  // no line can be formed
};

// The line of input i: its number, then filler up to its size.
std::string lineOf(std::size_t i, std::size_t size) {
  std::string line = std::to_string(i) + ":";
  line.resize(std::max(size, line.size()), static_cast<char>('a' + i % 26));
  return line;
}

// The line of an input whose own line could not be formed.
std::string fallbackLineOf(std::size_t i) {
  return std::to_string(i) + ": no line\n";
}

// Writes each line in pieces of 7 bytes after sleeping up to 100 microseconds, and records
// the most inputs ever between the one being formed and the next to be written.
class SlowFormer final : public LineFormer {
 public:
  SlowFormer(const std::vector<LinePlan>& plans, const LineCounts& counts)
      : plans_(plans), counts_(counts) {}

  Result<DocumentKind> formLine(const Input& input, JsonSink& sink,
                                pkgpeek::batch::Worker& worker) override {
    const std::uint64_t written = counts_.written.load();
    // The writer counts a line just after the engine lets its slot go: one behind at most.
    const std::uint64_t inFlight = worker.index() - std::min(written, worker.index());
    std::uint64_t seen = mostInFlight.load();
    while (inFlight > seen && !mostInFlight.compare_exchange_weak(seen, inFlight)) {
    }
    const std::size_t i = std::stoul(input.path);
    std::mt19937 random(static_cast<unsigned>(i));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 100));
    if (plans_[i].fails) return Failure{"cannot form"};
    const std::string line = lineOf(i, plans_[i].size) + "\n";
    for (std::size_t at = 0; at < line.size(); at += 7) {
      if (!sink.take(std::string_view(line).substr(at, 7))) break;
    }
    return plans_[i].isError ? DocumentKind::kError : DocumentKind::kResult;
  }

  Result<DocumentKind> formOutOfMemoryLine(const Input& input, JsonSink& sink) override {
    sink.take(fallbackLineOf(std::stoul(input.path)));
    return DocumentKind::kError;
  }

  std::atomic<std::uint64_t> mostInFlight{0};

 private:
  const std::vector<LinePlan>& plans_;
  const LineCounts& counts_;
};

std::string readAll(int fd) {
  std::string bytes;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

struct PipelineRun {
  LineSummary summary;
  std::uint64_t mostInFlight = 0;
  bool listingStopped = false;  // not every input was listed
};

PipelineRun runPipeline(const LineWriterSettings& settings, const std::vector<LinePlan>& plans) {
  LineCounts counts;
  auto former = std::make_shared<SlowFormer>(plans, counts);
  pkgpeek::batch::Sources sources;
  for (std::size_t i = 0; i < plans.size(); ++i) sources.paths.push_back(std::to_string(i));
  PipelineRun run;
  run.summary = pkgpeek::scan::writeLines(settings, std::move(sources), former, counts);
  run.listingStopped = counts.listing->listed.load() < plans.size();
  run.mostInFlight = former->mostInFlight.load();
  return run;
}

TEST(LineWriter, EveryLineInInputOrder) {
  struct Case {
    const char* name;
    unsigned jobs;
    std::size_t window;
    std::size_t directLineBytes;
    std::size_t budget;
    std::size_t writeBytes;
  };
  const Case cases[] = {
      {"one worker", 1, 16, 1 << 20, 1 << 20, 65536},
      {"eight workers, a window of one each", 8, 1, 1 << 20, 1 << 20, 65536},
      {"long lines go out directly, piece by piece, in their turn", 4, 4, 64, 1 << 20, 65536},
      {"lines over the window's budget wait for their turn", 4, 8, 1 << 20, 100, 65536},
      {"every line in a write of its own", 3, 2, 1 << 20, 1 << 20, 1},
  };
  std::vector<LinePlan> plans;
  std::string expected;
  std::uint64_t errors = 0;
  for (std::size_t i = 0; i < 300; ++i) {
    const LinePlan plan{i * 37 % 301, i % 7 == 3, i % 11 == 5};
    plans.push_back(plan);
    expected += plan.fails ? fallbackLineOf(i) : lineOf(i, plan.size) + "\n";
    errors += plan.isError || plan.fails ? 1 : 0;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int output = ::memfd_create("pipeline-output", MFD_CLOEXEC);
    ASSERT_GE(output, 0);
    LineWriterSettings settings;
    settings.engine.jobs = c.jobs;
    settings.engine.windowPerWorker = c.window;
    settings.directLineBytes = c.directLineBytes;
    settings.engine.memoryBudget = c.budget;
    settings.writeBytes = c.writeBytes;
    settings.outputFd = output;
    const PipelineRun run = runPipeline(settings, plans);
    EXPECT_TRUE(readAll(output) == expected);
    ::close(output);
    EXPECT_FALSE(run.listingStopped);
    EXPECT_EQ(run.summary.outputError, 0);
    EXPECT_EQ(run.summary.lines, plans.size());
    EXPECT_EQ(run.summary.errorLines, errors);
    EXPECT_EQ(run.summary.formFailures.size(), 27u);
    EXPECT_NE(std::find(run.summary.formFailures.begin(), run.summary.formFailures.end(),
                        "291: cannot form"),
              run.summary.formFailures.end());
    EXPECT_LE(run.mostInFlight, std::uint64_t{c.jobs} * c.window);
  }
}

TEST(LineWriter, AFailedOutputStopsEverything) {
  std::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    bool closedPipe;
    std::size_t directLineBytes;
    int error;
  };
  const Case cases[] = {
      {"a full device", false, 1 << 20, ENOSPC},
      {"a full device, lines written directly", false, 16, ENOSPC},
      {"a closed pipe", true, 1 << 20, EPIPE},
      {"a closed pipe, lines written directly", true, 16, EPIPE},
  };
  const std::vector<LinePlan> plans(5000, LinePlan{100});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2] = {-1, -1};
    if (c.closedPipe) {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      ::close(fds[0]);
    } else {
      fds[1] = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    }
    LineWriterSettings settings;
    settings.engine.jobs = 4;
    settings.directLineBytes = c.directLineBytes;
    settings.outputFd = fds[1];
    const PipelineRun run = runPipeline(settings, plans);
    ::close(fds[1]);
    EXPECT_TRUE(run.listingStopped);
    EXPECT_EQ(run.summary.outputError, c.error);
    EXPECT_LT(run.summary.lines, plans.size());
  }
}

}  // namespace
