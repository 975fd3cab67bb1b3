#include "batch/engine.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <span>
#include <system_error>

#include "base/input_texts.h"
#include "base/system_error_text.h"

namespace pkgpeek::batch {
namespace {

// The lister hands inputs over this many at a time (fewer before it waits for its source):
// one lock for several inputs, and idle workers woken for several.
constexpr std::size_t kInputsPerHandOver = 16;

// How many times the process has forked into a child since the library was loaded, counted in
// the child: the check whether this is still the process that started a batch costs a load
// instead of getpid's system call, on every outcome a consumer pulls.
std::atomic<std::uint64_t> forkCount{0};

void countFork() {
  forkCount.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t currentForkGeneration() {
  static const bool registered = ::pthread_atfork(nullptr, nullptr, countFork) == 0;
  // Without the handler (no memory for it), a fork would go unseen: the pid tells instead.
  return registered ? forkCount.load(std::memory_order_relaxed)
                    : static_cast<std::uint64_t>(::getpid());
}

}  // namespace

unsigned availableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  long count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  if (count <= 0) count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<unsigned>(std::clamp<long>(count, 1, kMaxJobs));
}

rpm::Error outOfMemoryError(std::string_view path) {
  return rpm::Error{rpm::ErrorKind::kOutOfMemory, ENOMEM, systemErrorText("read", path, ENOMEM)};
}

// Charges a package's buffers to the budget on behalf of the worker's current input.
class Worker::Gate final : public rpm::MemoryGate {
 public:
  explicit Gate(Worker& worker) : worker_(worker) {}
  bool acquire(std::size_t bytes) override { return worker_.charge(bytes); }
  void release(std::size_t bytes) override { worker_.uncharge(bytes); }

 private:
  Worker& worker_;
};

Worker::Worker(Engine* engine, unsigned number)
    : engine_(engine), number_(number), gate_(std::make_unique<Gate>(*this)) {}

Worker::~Worker() = default;

Result<rpm::Package, rpm::Error> Worker::openPackage(const Input& input) {
  if (input.path.empty() && !input.directory) {
    return rpm::Error{rpm::ErrorKind::kSystem, ENOENT, std::string(kEmptyPathText)};
  }
  // A file found by a walk is refused unless it is regular, without waiting for it: it may
  // have been replaced by a named pipe since. A path given is read whatever it names, as
  // pkgpeek reads it. Each Reader is made when first needed, so that a walk or a list alone
  // holds one read-ahead per worker.
  const bool walked = input.directory != nullptr;
  std::optional<rpm::Reader>& reader = walked ? walkReader_ : pathReader_;
  if (!reader) {
    reader.emplace(rpm::ReaderOptions{.gate = gate_.get(),
                                      .readAheadBytes = rpm::kDefaultReadAheadBytes,
                                      .refuseNonRegular = walked});
  }
  return walked ? reader->openAt(input.directory->fd(), input.entryName(), input.path)
                : reader->open(input.path);
}

RemotePackage Worker::fetchPackage(const Input& input) {
  Fetched fetched =
      engine_ != nullptr ? engine_->remote_.take(input) : RemoteInputs::fetchAlone(input);
  heldCharge_ += fetched.charge;
  return {std::move(fetched.outcome), fetched.fileSize};
}

bool Worker::charge(std::size_t bytes) {
  return engine_ == nullptr || engine_->chargeFor(index_, bytes);
}

void Worker::uncharge(std::size_t bytes) {
  if (engine_ != nullptr) engine_->uncharge(bytes);
}

bool Worker::awaitTurn() {
  return engine_ == nullptr || engine_->awaitTurnOf(index_);
}

bool Worker::stopped() const {
  return engine_ != nullptr && engine_->stopped();
}

namespace {

// The repositories, their index fetched within the batch's time-out per URL.
std::vector<RepositorySource> withTimeOut(std::vector<RepositorySource> repositories,
                                          const RemoteSettings& remote) {
  for (RepositorySource& repository : repositories) {
    repository.timeoutSeconds = remote.timeoutSeconds;
  }
  return repositories;
}

}  // namespace

// Charges the headers of database records, opened while listing, to the budget on behalf of
// the input being listed.
class Engine::ListingGate final : public rpm::MemoryGate {
 public:
  explicit ListingGate(Engine& engine) : engine_(engine) {}
  bool acquire(std::size_t bytes) override { return engine_.chargeListed(bytes); }
  void release(std::size_t bytes) override { engine_.uncharge(bytes); }

 private:
  Engine& engine_;
};

// Takes the inputs from their sources on the lister's thread (or the consumer's).
class Engine::Lister final : public ListingHook {
 public:
  Lister(Engine& engine, Sources sources)
      : engine_(engine),
        listing_(std::move(sources.paths), std::move(sources.listFds), sources.separator, *this,
                 withTimeOut(std::move(sources.repositories), engine.settings_.remote),
                 std::move(sources.headerBytes), std::move(sources.databases)) {}

  std::optional<Input> next() {
    std::optional<Input> input = listing_.next();
    if (!input) return input;
    try {
      engine_.remote_.prepare(*input);
    } catch (const std::bad_alloc&) {
      outOfMemory_ = true;
      return std::nullopt;
    }
    return input;
  }

  void beforeWaiting() override {
    if (!engine_.inline_) engine_.handOver();
  }

  rpm::MemoryGate* recordGate() override { return engine_.listingGate_.get(); }

  ListingEnd end() const {
    ListingEnd end = listing_.end();
    end.outOfMemory = end.outOfMemory || outOfMemory_;
    return end;
  }

 private:
  Engine& engine_;
  InputListing listing_;
  bool outOfMemory_ = false;
};

Engine::Engine(const EngineSettings& settings, Sources sources)
    : settings_(settings),
      owner_(::getpid()),
      forkGeneration_(currentForkGeneration()),
      slots_(std::max<std::size_t>(1, std::size_t{settings.jobs} * settings.windowPerWorker)),
      listingGate_(std::make_unique<ListingGate>(*this)),
      lister_(std::make_unique<Lister>(*this, std::move(sources))),
      remote_(settings.remote, *this),
      consumerWorker_(std::make_unique<Worker>(this, std::max(1u, settings.jobs))) {
  pending_.reserve(kInputsPerHandOver);
  settings_.jobs = std::max(1u, settings_.jobs);
  settings_.gatherOutcomes = std::max<std::size_t>(1, settings_.gatherOutcomes);
}

Engine::~Engine() {
  // Threads let go hold the engine until they end, so none is left here but those that
  // ended on their own after close() let them go.
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.detach();
  }
  if (listerThread_.joinable()) listerThread_.detach();
  // Inputs never formed may hold headers charged through the listing's gate: they give their
  // bytes back while the engine is whole.
  for (Slot& slot : slots_) slot.input = Input();
  pending_.clear();
}

void Engine::startThreads() {
  const std::shared_ptr<Engine> self = shared_from_this();
  try {
    workerStates_.reserve(settings_.jobs);
    workers_.reserve(settings_.jobs);
    for (unsigned number = 0; number < settings_.jobs; ++number) {
      workerStates_.push_back(std::make_unique<Worker>(this, number));
      Worker& worker = *workerStates_.back();
      {
        const std::lock_guard lock(mutex_);
        ++runningThreads_;
      }
      try {
        workers_.emplace_back([self, &worker] {
          self->workerLoop(worker);
          self->threadEnded();
        });
      } catch (...) {
        const std::lock_guard lock(mutex_);
        --runningThreads_;
        throw;
      }
    }
  } catch (const std::system_error&) {
    // The threads that started do the work.
  } catch (const std::bad_alloc&) {
  }
  if (!workers_.empty()) {
    {
      const std::lock_guard lock(mutex_);
      ++runningThreads_;
    }
    try {
      listerThread_ = std::thread([self] {
        self->listerLoop();
        self->threadEnded();
      });
    } catch (const std::system_error&) {
      const std::lock_guard lock(mutex_);
      --runningThreads_;
    }
  }
  if (listerThread_.joinable()) return;
  // Without a lister or a worker, the consumer's thread does the work.
  {
    const std::lock_guard lock(mutex_);
    inline_ = true;
    listingDone_ = true;  // ends the workers that started, which have nothing to do
  }
  inputQueued_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  const std::lock_guard lock(mutex_);
  listingDone_ = false;
}

void Engine::threadEnded() {
  const std::lock_guard lock(mutex_);
  if (--runningThreads_ == 0) threadsEnded_.notify_all();
}

void Engine::listerLoop() {
  while (!stopping_.load(std::memory_order_relaxed)) {
    std::optional<Input> input = lister_->next();
    if (!input) break;
    pending_.push_back(std::move(*input));  // within the capacity reserved
    if (pending_.size() >= kInputsPerHandOver && !handOver()) break;
  }
  handOver();
  {
    const std::lock_guard lock(mutex_);
    listingDone_ = true;
  }
  if (settings_.listingProgress) settings_.listingProgress->complete.store(true);
  inputQueued_.notify_all();
  headReady_.notify_all();
}

bool Engine::handOver() {
  std::unique_lock lock(mutex_);
  for (Input& input : pending_) {
    if (submitted_ - head_ >= slots_.size()) {
      wakeWorkers();  // the window is full of inputs: none may wait for the lister
      listerWaiting_ = true;
      windowFreed_.wait(lock, [&] { return stopped_ || submitted_ - head_ < slots_.size(); });
      listerWaiting_ = false;
    }
    if (stopped_) break;
    Slot& slot = slotOf(submitted_);
    slot.input = std::move(input);
    slot.state = SlotState::kQueued;
    if (slot.input.remote) remote_.submit(slot.input, submitted_);
    ++submitted_;
    countListed();
  }
  pending_.clear();
  wakeWorkers();
  return !stopped_;
}

void Engine::wakeWorkers() {
  if (waitingWorkers_ > wokenWorkers_ && taken_ < submitted_) {
    inputQueued_.notify_all();
    wokenWorkers_ = waitingWorkers_;
  }
}

void Engine::workerLoop(Worker& worker) {
  // One hold of the lock hands over an outcome and takes the next input.
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!stopped_ && !listingDone_ && taken_ == submitted_) {
      ++waitingWorkers_;
      inputQueued_.wait(lock);
      --waitingWorkers_;
      if (wokenWorkers_ > 0) --wokenWorkers_;
    }
    if (stopped_ || taken_ == submitted_) return;
    formNext(lock, worker);
  }
}

void Engine::formNext(std::unique_lock<std::mutex>& lock, Worker& worker) {
  const std::uint64_t index = taken_++;
  Slot& slot = slotOf(index);
  Input input = std::move(slot.input);
  slot.input = Input();
  slot.state = SlotState::kForming;
  lock.unlock();
  worker.index_ = index;
  worker.heldCharge_ = 0;
  try {
    formAt(slotNumber(index), std::move(input), worker);
  } catch (const std::bad_alloc&) {
    // The outcome stays empty: the consumer is told so.
  }
  lock.lock();
  slot.heldCharge = worker.heldCharge_;
  slot.state = SlotState::kReady;
  advanceReadyEnd();
  // The consumer is woken for a gathering, for the last outcomes, or when it waits for the
  // head's outcome; a shorter run of ready outcomes waits for gatherPatience at most.
  if (readyEnd_ - head_ >= settings_.gatherOutcomes || (listingDone_ && readyEnd_ == submitted_) ||
      (consumerIdle_ && index == head_)) {
    headReady_.notify_one();
  }
}

bool Engine::formInline(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  std::optional<Input> input = lister_->next();
  lock.lock();
  if (!input) {
    listingDone_ = true;
    if (settings_.listingProgress) settings_.listingProgress->complete.store(true);
    return false;
  }
  const std::uint64_t index = submitted_++;
  taken_ = submitted_;
  countListed();
  Slot& slot = slotOf(index);
  slot.state = SlotState::kForming;
  if (input->remote) remote_.submit(*input, index);
  lock.unlock();
  Worker& worker = *consumerWorker_;
  worker.index_ = index;
  worker.heldCharge_ = 0;
  try {
    formAt(slotNumber(index), std::move(*input), worker);
  } catch (const std::bad_alloc&) {
  }
  lock.lock();
  slot.heldCharge = worker.heldCharge_;
  slot.state = SlotState::kReady;
  advanceReadyEnd();
  return true;
}

void Engine::countListed() {
  listedCount_.store(submitted_, std::memory_order_relaxed);
  if (settings_.listingProgress) {
    settings_.listingProgress->listed.store(submitted_, std::memory_order_relaxed);
  }
}

void Engine::advanceReadyEnd() {
  if (readyEnd_ < head_) readyEnd_ = head_;
  while (readyEnd_ < submitted_ && slotOf(readyEnd_).state == SlotState::kReady) ++readyEnd_;
}

Engine::SlotState Engine::headState() const {
  return head_ < submitted_ ? slots_[head_ % slots_.size()].state : SlotState::kFree;
}

bool Engine::consumerMustAct() const {
  return stopped_ || (listingDone_ && readyEnd_ == submitted_) ||
         readyEnd_ - head_ >= settings_.gatherOutcomes;
}

Pull Engine::awaitHead(Wait wait, std::optional<std::chrono::steady_clock::time_point> deadline,
                       std::size_t& slot) {
  std::unique_lock lock(mutex_);
  if (inline_) return formHeadInline(lock, wait, slot);
  for (;;) {
    if (stopped_) return Pull::kStopped;
    const SlotState head = headState();
    if (head == SlotState::kReady) {
      if (wait == Wait::kBlock) gatherMore(lock);
      if (stopped_) return Pull::kStopped;
      slot = slotNumber(head_);
      return Pull::kOutcome;
    }
    if (head == SlotState::kAwaitingTurn) {
      if (wait == Wait::kReadyOnly) return Pull::kNotReady;
      giveTurn(lock);
      continue;
    }
    if (listingDone_ && head_ == submitted_) return Pull::kEnd;
    if (wait == Wait::kReadyOnly) return Pull::kNotReady;
    if (!awaitHeadChange(lock, deadline)) return Pull::kTimedOut;
  }
}

Pull Engine::formHeadInline(std::unique_lock<std::mutex>& lock, Wait wait, std::size_t& slot) {
  if (stopped_) return Pull::kStopped;
  // Formed only when the consumer waits for it: it may go out directly, after every earlier
  // outcome the consumer has taken.
  if (wait == Wait::kReadyOnly && !listingDone_) return Pull::kNotReady;
  if (listingDone_ || !formInline(lock)) return stopped_ ? Pull::kStopped : Pull::kEnd;
  slot = slotNumber(head_);
  return Pull::kOutcome;
}

void Engine::gatherMore(std::unique_lock<std::mutex>& lock) {
  if (consumerMustAct() || settings_.gatherPatience.count() == 0) return;
  // A short run of ready outcomes waits a little for more.
  headReady_.wait_for(lock, settings_.gatherPatience, [&] { return consumerMustAct(); });
}

void Engine::giveTurn(std::unique_lock<std::mutex>& lock) {
  // Every earlier outcome is out: the worker has the consumer's output to itself.
  slotOf(head_).state = SlotState::kTurn;
  turnChanged_.notify_all();
  consumerIdle_ = true;
  headReady_.wait(lock, [&] { return stopped_ || headState() == SlotState::kReady; });
  consumerIdle_ = false;
}

bool Engine::awaitHeadChange(std::unique_lock<std::mutex>& lock,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto due = [&] {
    const SlotState state = headState();
    return stopped_ || state == SlotState::kReady || state == SlotState::kAwaitingTurn ||
           (listingDone_ && head_ == submitted_);
  };
  consumerIdle_ = true;
  bool arrived = true;
  if (deadline) {
    arrived = headReady_.wait_until(lock, *deadline, due);
  } else {
    headReady_.wait(lock, due);
  }
  consumerIdle_ = false;
  return arrived;
}

void Engine::releaseHead() {
  std::size_t held = 0;
  {
    const std::lock_guard lock(mutex_);
    Slot& slot = slotOf(head_);
    slot.state = SlotState::kFree;
    held = std::exchange(slot.heldCharge, 0);
    ++head_;
    pulled_.store(head_, std::memory_order_relaxed);
    advanceReadyEnd();
    // A worker whose bytes wait for room may now be the head's.
    if (budgetWaiters_.load() > 0) budgetFreed_.notify_all();
    // The lister refills the window once half of it is free, not after every outcome.
    if (listerWaiting_ && submitted_ - head_ <= slots_.size() / 2) windowFreed_.notify_one();
  }
  if (held != 0) {
    uncharge(held);
  } else {
    remote_.budgetChanged();
  }
}

bool Engine::reserve(std::size_t bytes) {
  // Checking for room and taking it are one step: other workers take room without the lock.
  std::size_t charged = chargedBytes_.load();
  while (charged + bytes <= settings_.memoryBudget) {
    if (chargedBytes_.compare_exchange_weak(charged, charged + bytes)) return true;
  }
  return false;
}

bool Engine::chargeFor(std::uint64_t index, std::size_t bytes) {
  // Without the lock while the bytes fit, as they nearly always do.
  if (reserve(bytes)) return true;
  std::unique_lock lock(mutex_);
  ++budgetWaiters_;
  bool reserved = false;
  budgetFreed_.wait(lock, [&] {
    reserved = !stopped_ && index != head_ && reserve(bytes);
    return reserved || stopped_ || index == head_;
  });
  --budgetWaiters_;
  if (reserved) return true;
  if (stopped_) return false;
  chargedBytes_ += bytes;  // the head goes on beyond the budget
  return true;
}

bool Engine::chargeListed(std::size_t bytes) {
  if (reserve(bytes)) return true;
  // The input being listed may have to wait to become the head: the inputs the lister holds
  // must not wait with it. On the consumer's thread (no lister) it is the head already.
  if (!inline_ && !handOver()) return false;
  std::uint64_t index = 0;
  {
    const std::lock_guard lock(mutex_);
    index = submitted_;
  }
  return chargeFor(index, bytes);
}

bool Engine::tryCharge(std::uint64_t index, std::size_t bytes) {
  if (reserve(bytes)) return true;
  const std::lock_guard lock(mutex_);
  if (index != head_) return false;
  chargedBytes_ += bytes;
  return true;
}

void Engine::uncharge(std::size_t bytes) {
  chargedBytes_ -= bytes;
  // A waiter counts itself under the lock before it looks at the charge, so it either sees
  // these bytes back or is counted here.
  if (budgetWaiters_.load() > 0) {
    const std::lock_guard lock(mutex_);
    budgetFreed_.notify_all();
  }
  remote_.budgetChanged();
}

bool Engine::awaitTurnOf(std::uint64_t index) {
  std::unique_lock lock(mutex_);
  if (inline_) return !stopped_;  // every earlier outcome is out already
  Slot& slot = slotOf(index);
  slot.state = SlotState::kAwaitingTurn;
  if (index == head_) headReady_.notify_all();
  turnChanged_.wait(lock, [&] { return stopped_ || slot.state == SlotState::kTurn; });
  return !stopped_;
}

void Engine::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopping_.store(true, std::memory_order_relaxed);
  inputQueued_.notify_all();
  headReady_.notify_all();
  windowFreed_.notify_all();
  turnChanged_.notify_all();
  budgetFreed_.notify_all();
  remote_.stop();
}

bool Engine::inStartingProcess() const {
  return currentForkGeneration() == forkGeneration_;
}

bool Engine::stopped() const {
  const std::lock_guard lock(mutex_);
  return stopped_;
}

ListingEnd Engine::listingEnd() const {
  const std::lock_guard lock(mutex_);
  return lister_->end();
}

void Engine::close() {
  if (::getpid() != owner_) {
    // A forked child: the threads, their locks and the transfers are the parent's. The engine
    // is left as it is, for good, held where the process can still reach it.
    static auto& abandoned = *new std::vector<std::shared_ptr<Engine>>();
    try {
      abandoned.push_back(shared_from_this());
    } catch (const std::bad_alloc&) {
      new std::shared_ptr<Engine>(shared_from_this());
    }
    return;
  }
  bool ended = false;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    ended = !stopped_ && listingDone_ && head_ == submitted_;
  }
  if (!ended) stop();
  remote_.finish();
  // Every thread ends at its next step, but one may be busy with an input nobody will pull
  // (a named pipe that has no writer): after a while it is let go, and ends on its own.
  bool allEnded = true;
  if (!ended) {
    std::unique_lock lock(mutex_);
    allEnded = threadsEnded_.wait_for(lock, kThreadPatience, [&] { return runningThreads_ == 0; });
  }
  for (std::thread& worker : workers_) {
    if (allEnded) {
      worker.join();
    } else {
      worker.detach();
    }
  }
  if (listerThread_.joinable()) {
    if (allEnded) {
      listerThread_.join();
    } else {
      listerThread_.detach();
    }
  }
}

}  // namespace pkgpeek::batch
