// The ordered engine with formers of its tests: outcomes come in input order whatever the
// threads and the window, the window and the budget hold (the head going beyond the budget),
// the records of a database come at its place among the paths whatever the budget, ending a
// batch does not wait on a named pipe that nobody asked for, and a child forked while a batch
// runs ends normally.
#include "batch/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kit/files.h"
#include "kit/header_blobs.h"
#include "kit/ndb_writer.h"
#include "kit/sanitizers.h"

namespace {

using pkgpeek::batch::Batch;
using pkgpeek::batch::EngineSettings;
using pkgpeek::batch::Former;
using pkgpeek::batch::Input;
using pkgpeek::batch::Pull;
using pkgpeek::batch::Sources;
using pkgpeek::batch::Worker;

// Takes a random while per input and charges `charge` bytes while it works; records the most
// inputs ever between the one being formed and the next to be pulled, and the most bytes
// charged at once by its own charges.
class SlowFormer final : public Former<std::string> {
 public:
  explicit SlowFormer(std::size_t charge) : charge_(charge) {}

  std::string form(Input input, Worker& worker) override {
    const std::uint64_t ahead = worker.index() - std::min(pulled.load(), worker.index());
    raise(mostAhead, ahead);
    if (!worker.charge(charge_)) return "stopped";
    raise(mostCharged, charged.fetch_add(charge_) + charge_);
    std::mt19937 random(static_cast<unsigned>(worker.index()));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
    charged.fetch_sub(charge_);
    worker.uncharge(charge_);
    return input.path;
  }

  std::atomic<std::uint64_t> pulled{0};
  std::atomic<std::uint64_t> mostAhead{0};
  std::atomic<std::size_t> charged{0};
  std::atomic<std::size_t> mostCharged{0};

 private:
  template <class T>
  static void raise(std::atomic<T>& most, T value) {
    T seen = most.load();
    while (value > seen && !most.compare_exchange_weak(seen, value)) {
    }
  }

  std::size_t charge_;
};

TEST(Engine, OutcomesInInputOrderWithinTheWindowAndTheBudget) {
  struct Case {
    const char* name;
    unsigned jobs;
    std::size_t window;
    std::size_t budget;
    std::size_t charge;
  };
  const Case cases[] = {
      {"one worker", 1, 8, 1 << 20, 100},
      {"eight workers, a window of one each", 8, 1, 1 << 20, 100},
      {"a budget for two charges", 6, 16, 250, 100},
      {"charges beyond the budget: only the head goes on", 4, 16, 50, 100},
  };
  Sources sources;
  for (int i = 0; i < 400; ++i) sources.paths.push_back("input-" + std::to_string(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSettings settings;
    settings.jobs = c.jobs;
    settings.windowPerWorker = c.window;
    settings.memoryBudget = c.budget;
    auto former = std::make_shared<SlowFormer>(c.charge);
    auto batch = Batch<std::string>::start(settings, sources, former);
    ASSERT_TRUE(batch.ok());
    std::vector<std::string> pulled;
    std::optional<std::string> outcome;
    while ((*batch)->next(outcome) == Pull::kOutcome) {
      pulled.push_back(*outcome);
      former->pulled.store(pulled.size());
    }
    EXPECT_EQ(pulled, sources.paths);
    EXPECT_LE(former->mostAhead.load(), std::uint64_t{c.jobs} * c.window);
    // Only the head may go beyond the budget, by one charge.
    EXPECT_LE(former->mostCharged.load(), c.budget + c.charge);
    EXPECT_EQ((*batch)->engine().listingEnd().listError, 0);
  }
}

// Opens each input as a package and tells whether it opened.
class OpeningFormer final : public Former<bool> {
 public:
  bool form(Input input, Worker& worker) override { return worker.openPackage(input).ok(); }
};

class EngineWithFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/engine-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    sample_ = std::string(PKGPEEK_SOURCE_DIR) + "/samples/pkgpeek-sample-1.0-1.noarch.rpm";
  }
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }

  std::string root_;
  std::string sample_;
};

// The input's path, and "!" after a database record that did not open.
class RecordFormer final : public Former<std::string> {
 public:
  std::string form(Input input, Worker&) override {
    return input.path + (input.record && !*input.record ? "!" : "");
  }
};

TEST_F(EngineWithFiles, DatabaseRecordsComeAtTheirPlaceWhateverTheBudget) {
  // The headers are opened by the lister and charged to the budget until formed: with a
  // budget smaller than one header, each waits to be the head, and the lister must not wait
  // with inputs it has not handed over.
  const auto blob = testkit::headerBlobOf(*testkit::readWholeFile(sample_));
  ASSERT_TRUE(blob);
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> records;
  for (std::uint32_t number = 1; number <= 300; ++number) records.emplace_back(number, *blob);
  const std::string database = root_ + "/Packages.db";
  ASSERT_TRUE(testkit::writeFile(database, testkit::ndbImage(records)));

  Sources sources;
  sources.paths = {"first", "last"};
  sources.databases = {{1, 0, database}, {2, 1, root_ + "/missing"}};
  std::vector<std::string> expected = {"first"};
  for (std::uint32_t number = 1; number <= 300; ++number) {
    expected.push_back(database + "#" + std::to_string(number));
  }
  expected.insert(expected.end(), {"last", root_ + "/missing"});
  struct Case {
    unsigned jobs;
    std::size_t window;
    std::size_t budget;
  };
  for (const Case& c : {Case{1, 4, 1}, Case{3, 2, 1}, Case{2, 128, std::size_t{8} << 20}}) {
    SCOPED_TRACE(std::to_string(c.jobs) + " jobs, budget " + std::to_string(c.budget));
    EngineSettings settings;
    settings.jobs = c.jobs;
    settings.windowPerWorker = c.window;
    settings.memoryBudget = c.budget;
    auto batch = Batch<std::string>::start(settings, sources, std::make_shared<RecordFormer>());
    ASSERT_TRUE(batch.ok());
    std::vector<std::string> pulled;
    std::optional<std::string> outcome;
    while ((*batch)->next(outcome) == Pull::kOutcome) pulled.push_back(*outcome);
    EXPECT_EQ(pulled, expected);
  }
}

TEST_F(EngineWithFiles, EndingDoesNotWaitOnANamedPipeNobodyAskedFor) {
  const std::string fifo = root_ + "/held.rpm";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EngineSettings settings;
  settings.jobs = 2;
  auto batch = Batch<bool>::start(settings, Sources{{sample_, fifo}, {}, '\n', {}},
                                  std::make_shared<OpeningFormer>());
  ASSERT_TRUE(batch.ok());
  std::optional<bool> opened;
  ASSERT_EQ((*batch)->next(opened), Pull::kOutcome);
  EXPECT_TRUE(*opened);
  // A worker now waits in the open of the pipe, for a writer that only comes below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto started = std::chrono::steady_clock::now();
  batch->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // Lets the worker go: it ends on its own, with what it uses still alive.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ::close(writer);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(EngineWithFiles, AChildForkedWhileABatchRunsEndsNormally) {
#ifdef PKGPEEK_UNDER_ASAN
  GTEST_SKIP() << "the leak check of a child forked from threads hangs under the address sanitizer";
#endif
  EngineSettings settings;
  settings.jobs = 3;
  settings.windowPerWorker = 2;
  auto batch =
      Batch<bool>::start(settings, Sources{std::vector<std::string>(500, sample_), {}, '\n', {}},
                         std::make_shared<OpeningFormer>());
  ASSERT_TRUE(batch.ok());
  std::optional<bool> opened;
  ASSERT_EQ((*batch)->next(opened), Pull::kOutcome);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The threads are the parent's: ending the batch here must not wait for them or touch
    // what they hold, and the process ends with its destructors run.
    batch->reset();
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::size_t pulled = 1;
  while ((*batch)->next(opened) == Pull::kOutcome) pulled += *opened ? 1 : 0;
  EXPECT_EQ(pulled, 500u);
}

}  // namespace
