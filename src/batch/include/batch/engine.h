// The ordered engine: many inputs read by a pool of workers, their outcomes pulled by one
// consumer in input order.
//
// A lister thread takes the inputs from their sources (batch/input_list.h: paths with
// directories walked, lists, URLs through batch/remote_inputs.h) into a window of
// jobs * windowPerWorker inputs, waiting while it is full. Each worker thread owns what it
// reads with (its read-ahead memory, its gate on the budget) and forms an input's outcome
// with the Former it was given, in any order; the consumer pulls the outcomes with next() in
// input order. What an outcome is (a line of JSON, a record for Python) is the Former's.
//
// Memory follows one budget in bytes, whatever the number of workers: the buffers of the
// packages being read (through the worker's rpm::MemoryGate), what a Former charges for its
// outcome, and the header bytes of URLs being fetched or waiting. A worker whose bytes do not
// fit waits, unless its input is the next to be pulled (the head), which always goes on.
//
// A Former may have its worker wait for its turn (awaitTurn): once every earlier outcome has
// been pulled and the consumer asks for this one, the worker has the consumer's output to
// itself until it returns the outcome; pkgpeek-scan so writes long lines straight out.
//
// stop() makes every thread give up at its next step; ending a batch never waits long for an
// input that nobody asked for (a worker opening a named pipe, the lister reading a list from
// a terminal): threads still busy after kThreadPatience are left to end on their own, and
// what they touch lives until the last of them is done. Threads that cannot be started are done
// without: with no lister or no worker, next() lists and forms each outcome on the consumer's
// thread.
//
// The engine never changes process-wide settings (limits, signals, allocator options).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "batch/defaults.h"
#include "batch/input_list.h"
#include "batch/remote_inputs.h"
#include "pkgpeek/result.h"
#include "pkgpeek/rpm/error.h"
#include "pkgpeek/rpm/package.h"
#include "pkgpeek/rpm/reader.h"

namespace pkgpeek::batch {

inline constexpr std::size_t kWindowPerWorker = 128;
inline constexpr std::chrono::milliseconds kThreadPatience{200};
inline constexpr std::size_t kMemoryBudget = std::size_t{8} << 20;

// How far the listing is: the inputs listed so far, and whether that is all of them.
struct ListingProgress {
  std::atomic<std::uint64_t> listed{0};
  std::atomic<bool> complete{false};
};

struct EngineSettings {
  unsigned jobs = 1;
  std::size_t windowPerWorker = kWindowPerWorker;
  // Packages being read, outcomes being formed or waiting, URLs' headers, together; the head
  // may go beyond it.
  std::size_t memoryBudget = kMemoryBudget;
  // next() waits for this many ready outcomes after the head's (or the last ones), for
  // gatherPatience at most, so that a consumer that batches its work is woken less often.
  std::size_t gatherOutcomes = 1;
  std::chrono::milliseconds gatherPatience{0};
  RemoteSettings remote;
  // Also told how far the listing is, for a progress display; shared, as the threads may
  // outlive the batch's owner.
  std::shared_ptr<ListingProgress> listingProgress;
};

// Where the inputs come from: the paths with the repositories and the installed-package
// databases at their places among them, then each list in order (not closed here).
struct Sources {
  std::vector<std::string> paths;
  std::vector<int> listFds;
  char separator = '\n';
  std::vector<RepositorySource> repositories = {};
  // For each path, when given: the bytes that hold its header, 0 when unknown.
  std::vector<std::uint64_t> headerBytes = {};
  std::vector<DatabaseSource> databases = {};
};

class Engine;

// A URL input's outcome, with its file's length as the server told it (absent when untold).
struct RemotePackage {
  Result<rpm::Package, remote::Error> outcome;
  std::optional<std::uint64_t> fileSize;
};

// One worker's reading state and its view of the engine, handed to the Former with each
// input. A worker forms one input at a time. A Worker made without an engine (for a Former
// used on its own) is granted every charge and every turn, and fetches a URL when asked.
class Worker {
 public:
  explicit Worker(Engine* engine = nullptr, unsigned number = 0);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // 0 to jobs - 1 for the worker threads; jobs for the consumer's thread forming outcomes
  // itself.
  unsigned number() const { return number_; }
  // The position of the input being formed.
  std::uint64_t index() const { return index_; }

  // The package of a local input (a path, or an entry of a walked directory), its buffers
  // charged to the budget until the Package is gone; read ahead into the worker's memory.
  Result<rpm::Package, rpm::Error> openPackage(const Input& input);
  // The outcome of a URL input (input.remote), waiting for its transfer. Its bytes stay
  // charged until the input's outcome is pulled.
  RemotePackage fetchPackage(const Input& input);

  // Charges bytes to the budget for this input, waiting while they do not fit unless the
  // input is the head. False once the engine has stopped.
  bool charge(std::size_t bytes);
  void uncharge(std::size_t bytes);
  // Waits until every earlier outcome has been pulled and the consumer asks for this one.
  // False once the engine has stopped.
  bool awaitTurn();
  bool stopped() const;

 private:
  friend class Engine;
  class Gate;

  Engine* engine_;
  unsigned number_;
  std::uint64_t index_ = 0;
  std::size_t heldCharge_ = 0;  // released when the outcome is pulled
  std::unique_ptr<Gate> gate_;
  std::optional<rpm::Reader> walkReader_;  // for files found in directories
  std::optional<rpm::Reader> pathReader_;  // for paths given
};

// The consumer's answer from next().
enum class Pull {
  kOutcome,   // the next outcome in input order
  kEnd,       // every outcome has been pulled
  kStopped,   // stop() was called
  kNotReady,  // Wait::kReadyOnly: the head's outcome is not ready
  kTimedOut,  // the wait's time ran out
};

enum class Wait { kBlock, kReadyOnly };

// The non-template part of the engine: slots, threads, window, budget, turn and stop.
class Engine : public std::enable_shared_from_this<Engine>, private RemoteBudget {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() override;

  // Makes every thread give up at its next step, and ends the transfers.
  void stop();
  bool stopped() const;
  // Whether the calling process is the one that started the batch (not a child forked since).
  bool inStartingProcess() const;
  // Returns bytes that a Former charged for an outcome, once the consumer is done with them.
  void uncharge(std::size_t bytes) override;
  // How the listing ended (after Pull::kEnd).
  ListingEnd listingEnd() const;
  // Inputs listed so far and outcomes pulled, for a progress display; read at any time.
  std::uint64_t listedCount() const { return listedCount_.load(std::memory_order_relaxed); }
  std::uint64_t pulledCount() const { return pulled_.load(std::memory_order_relaxed); }

 protected:
  Engine(const EngineSettings& settings, Sources sources);

  // Forms the outcome of input into the slot; on a worker's thread.
  virtual void formAt(std::size_t slot, Input input, Worker& worker) = 0;
  // Starts the threads (or settles for the consumer's thread).
  void startThreads();
  // Waits for the head's outcome; kOutcome with its slot, which the caller empties before
  // releaseHead().
  Pull awaitHead(Wait wait, std::optional<std::chrono::steady_clock::time_point> deadline,
                 std::size_t& slot);
  void releaseHead();
  // Ends the batch for its owner: stops it unless every outcome was pulled, ends the
  // transfers, and waits for the threads that are done or lets the others go. In a process
  // forked from the owner's, leaves everything alone: the threads are not there.
  void close();

 private:
  friend class Worker;
  class Lister;
  class ListingGate;

  enum class SlotState {
    kFree,
    kQueued,        // listed, not yet taken by a worker
    kForming,       // taken by a worker
    kAwaitingTurn,  // its worker waits for its turn
    kTurn,          // its worker has the turn
    kReady,         // its outcome waits for the consumer
  };
  struct Slot {
    SlotState state = SlotState::kFree;
    Input input;
    std::size_t heldCharge = 0;
  };

  Slot& slotOf(std::uint64_t index) { return slots_[index % slots_.size()]; }
  std::size_t slotNumber(std::uint64_t index) const { return index % slots_.size(); }

  void listerLoop();
  void workerLoop(Worker& worker);
  // Takes the next queued input and forms it; with the lock held, released meanwhile.
  void formNext(std::unique_lock<std::mutex>& lock, Worker& worker);
  // Queues the lister's pending inputs, waiting for room; false once stopped.
  bool handOver();
  void wakeWorkers();
  void advanceReadyEnd();
  void countListed();  // with the lock held
  void threadEnded();
  bool consumerMustAct() const;
  SlotState headState() const;
  // Without threads: lists the next input and forms it; with the lock held.
  bool formInline(std::unique_lock<std::mutex>& lock);
  // The consumer's steps, with the lock held.
  Pull formHeadInline(std::unique_lock<std::mutex>& lock, Wait wait, std::size_t& slot);
  void gatherMore(std::unique_lock<std::mutex>& lock);
  void giveTurn(std::unique_lock<std::mutex>& lock);
  // Waits until the head's state changes as the consumer needs; false when deadline passed.
  bool awaitHeadChange(std::unique_lock<std::mutex>& lock,
                       std::optional<std::chrono::steady_clock::time_point> deadline);

  // Takes `bytes` of the budget when they fit, without waiting; false, taking nothing, when
  // they do not.
  bool reserve(std::size_t bytes);
  bool chargeFor(std::uint64_t index, std::size_t bytes);
  // Charges bytes for the input that the lister lists next, handing over the inputs it holds
  // before it waits; false once the engine has stopped.
  bool chargeListed(std::size_t bytes);
  bool awaitTurnOf(std::uint64_t index);
  // RemoteBudget, for the fetcher.
  bool tryCharge(std::uint64_t index, std::size_t bytes) override;

  EngineSettings settings_;
  pid_t owner_;                   // the process that started the threads
  std::uint64_t forkGeneration_;  // the forks counted when it started them

  mutable std::mutex mutex_;
  std::condition_variable inputQueued_;   // workers wait for inputs
  std::condition_variable headReady_;     // the consumer waits for the head's outcome
  std::condition_variable windowFreed_;   // the lister waits for room
  std::condition_variable turnChanged_;   // workers wait for their turn
  std::condition_variable budgetFreed_;   // workers wait for room in the budget
  std::condition_variable threadsEnded_;  // close() waits for the threads
  std::vector<Slot> slots_;
  std::vector<Input> pending_;  // the lister's, not yet queued
  std::uint64_t submitted_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t head_ = 0;
  std::uint64_t readyEnd_ = 0;
  std::atomic<std::size_t> chargedBytes_{0};
  std::atomic<unsigned> budgetWaiters_{0};  // changed only with the lock held
  bool listerWaiting_ = false;
  unsigned waitingWorkers_ = 0;
  unsigned wokenWorkers_ = 0;
  bool consumerIdle_ = false;
  bool listingDone_ = false;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};  // stopped_, for the lister to see without the lock
  bool inline_ = false;
  bool closed_ = false;
  unsigned runningThreads_ = 0;
  std::atomic<std::uint64_t> listedCount_{0};
  std::atomic<std::uint64_t> pulled_{0};

  std::unique_ptr<ListingGate> listingGate_;  // the headers of database records
  std::unique_ptr<Lister> lister_;
  RemoteInputs remote_;
  // One per worker thread, and the consumer's: they outlive every Package read through their
  // gates.
  std::vector<std::unique_ptr<Worker>> workerStates_;
  std::unique_ptr<Worker> consumerWorker_;
  std::thread listerThread_;
  std::vector<std::thread> workers_;
};

// Forms the outcome of one input on a worker's thread; several calls run at once.
template <class Outcome>
class Former {
 public:
  virtual ~Former() = default;
  virtual Outcome form(Input input, Worker& worker) = 0;
};

// The engine for outcomes of one type, shared by its threads; its owner holds a Batch.
template <class Outcome>
class OrderedBatch final : public Engine {
 public:
  OrderedBatch(const EngineSettings& settings, Sources sources,
               std::shared_ptr<Former<Outcome>> former)
      : Engine(settings, std::move(sources)),
        former_(std::move(former)),
        outcomes_(std::max<std::size_t>(1, std::size_t{settings.jobs} * settings.windowPerWorker)) {
  }

  Pull next(std::optional<Outcome>& outcome, Wait wait,
            std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::size_t slot = 0;
    const Pull pull = awaitHead(wait, deadline, slot);
    if (pull != Pull::kOutcome) return pull;
    outcome = std::move(outcomes_[slot]);
    outcomes_[slot].reset();
    releaseHead();
    return pull;
  }

  using Engine::close;
  using Engine::startThreads;

 private:
  void formAt(std::size_t slot, Input input, Worker& worker) override {
    outcomes_[slot].emplace(former_->form(std::move(input), worker));
  }

  std::shared_ptr<Former<Outcome>> former_;
  std::vector<std::optional<Outcome>> outcomes_;
};

// A batch as its owner holds it: destroying it ends the batch (Engine::close).
template <class Outcome>
class Batch {
 public:
  // Starts the batch. Fails only when the memory for its window cannot be had.
  static Result<std::unique_ptr<Batch>> start(const EngineSettings& settings, Sources sources,
                                              std::shared_ptr<Former<Outcome>> former) {
    std::unique_ptr<Batch> batch;
    try {
      batch.reset(new Batch(std::make_shared<OrderedBatch<Outcome>>(settings, std::move(sources),
                                                                    std::move(former))));
    } catch (const std::bad_alloc&) {
      return Failure{"cannot allocate memory for the window"};
    }
    batch->engine_->startThreads();
    return batch;
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { engine_->close(); }

  // The next outcome in input order, into outcome (left empty when the Former ran out of
  // memory). kBlock waits for it, until deadline when one is given; kReadyOnly answers
  // kNotReady at once unless it is ready.
  Pull next(std::optional<Outcome>& outcome, Wait wait = Wait::kBlock,
            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    return engine_->next(outcome, wait, deadline);
  }

  Engine& engine() { return *engine_; }

 private:
  explicit Batch(std::shared_ptr<OrderedBatch<Outcome>> engine) : engine_(std::move(engine)) {}

  std::shared_ptr<OrderedBatch<Outcome>> engine_;
};

}  // namespace pkgpeek::batch
