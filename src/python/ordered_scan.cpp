/*
 * Lists inputs on one thread, opens them on several workers and gives the outcomes back in input
 * order. add() queues each input in a slot of a fixed window, workers take the slots by rising
 * index and form outcomes without the mutex, and next() empties the slot at head_, which makes
 * room for the lister. The counters keep head_ <= taken_ <= submitted_ <= head_ + slots_.size()
 * and, like the slot states and the memory charge, change only under mutex_. stop() wakes every
 * wait and joins the threads.
 */
#include "python/ordered_scan.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "base/system_error_text.h"

namespace pkgpeek::python {

Result<std::unique_ptr<OrderedScan>> OrderedScan::start(std::vector<std::string> paths,
                                                        unsigned jobs, SharedLocalZone& localZone) {
  std::unique_ptr<OrderedScan> scan;
  try {
    scan.reset(new OrderedScan(std::move(paths), jobs, localZone));
    scan->workers_.reserve(jobs);
  } catch (const std::bad_alloc&) {
    return Failure{"cannot allocate memory for the scan's window"};
  }
  try {
    for (unsigned worker = 0; worker < jobs; ++worker) {
      scan->workers_.emplace_back(&OrderedScan::workerLoop, scan.get());
    }
  } catch (const std::system_error&) {
    // Fewer workers do the same work.
  }
  // Also reached with jobs 0, where the window has no slot and nothing could progress.
  if (scan->workers_.empty()) return Failure{"cannot start the scan's threads"};
  try {
    scan->lister_ = std::thread(&OrderedScan::listerLoop, scan.get());
  } catch (const std::system_error&) {
    return Failure{"cannot start the scan's threads"};  // the destructor stops the workers
  }
  return scan;
}

OrderedScan::OrderedScan(std::vector<std::string> paths, unsigned jobs, SharedLocalZone& localZone)
    : paths_(std::move(paths)), localZone_(localZone) {
  const std::size_t window = std::size_t{jobs} * kWindowPerWorker;
  slots_.reserve(window);
  for (std::size_t i = 0; i < window; ++i) slots_.push_back(std::make_unique<Slot>(*this));
}

OrderedScan::~OrderedScan() {
  stop();
}

void OrderedScan::stop() {
  {
    // Set under the mutex so that no thread can test the flag, miss the change and then sleep
    // through the notification. The joins come after the unlock because the threads need the mutex
    // to finish; joinable() lets the destructor repeat an earlier stop().
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  inputQueued_.notify_all();
  headReady_.notify_all();
  windowFreed_.notify_all();
  budgetFreed_.notify_all();
  if (lister_.joinable()) lister_.join();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void OrderedScan::listerLoop() {
  static_cast<void>(scan::listPaths(paths_, *this));
  {
    std::lock_guard lock(mutex_);
    listed_ = true;
  }
  inputQueued_.notify_all();
  headReady_.notify_all();
}

bool OrderedScan::add(scan::ScanInput&& input) {
  std::unique_lock lock(mutex_);
  // With 8 slots, head_ 3 and submitted_ 11, the window is full, and the lister waits until next()
  // moves head_ to 4.
  windowFreed_.wait(lock, [&] { return stopped_ || submitted_ - head_ < slots_.size(); });
  if (stopped_) return false;
  Slot& slot = slotOf(submitted_);
  slot.input = std::move(input);
  slot.state = SlotState::kQueued;
  ++submitted_;
  lock.unlock();
  inputQueued_.notify_one();
  return true;
}

void OrderedScan::workerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    inputQueued_.wait(lock, [&] { return stopped_ || taken_ < submitted_ || listed_; });
    if (stopped_ || taken_ == submitted_) return;  // stopped, or listed and all taken
    const std::uint64_t index = taken_++;
    Slot& slot = slotOf(index);
    slot.state = SlotState::kForming;
    slot.gate.index = index;
    scan::ScanInput input = std::move(slot.input);
    lock.unlock();
    ScanOutcome outcome = formOutcome(std::move(input), slot.gate);
    lock.lock();
    slot.outcome.emplace(std::move(outcome));
    slot.state = SlotState::kReady;
    // Only the head can release next(); an outcome finished early is noticed when next() tests its
    // state later.
    if (index == head_) headReady_.notify_all();
  }
}

ScanOutcome OrderedScan::formOutcome(scan::ScanInput input, SlotGate& gate) {
  ScanOutcome outcome;
  if (!input.listingFailure.empty()) {
    outcome.listingFailure = std::move(input.listingFailure);
  } else if (input.path.empty()) {
    outcome.package.emplace(rpm::Error{rpm::ErrorKind::kSystem, ENOENT, "Path cannot be empty!"});
  } else {
    try {
      rpm::Reader reader({.gate = &gate,
                          .readAheadBytes = rpm::kDefaultReadAheadBytes,
                          .refuseNonRegular = input.directory != nullptr});
      auto opened = input.directory
                        ? reader.openAt(input.directory->fd(), input.entryName(), input.path)
                        : reader.open(input.path);
      // The walk may go on as soon as the directory is let go.
      input.directory.reset();
      if (!opened) {
        outcome.package.emplace(std::move(opened).error());
      } else {
        outcome.package.emplace(makeRecord(std::move(*opened), localZone_));
      }
    } catch (const std::bad_alloc&) {
      outcome.package.emplace(rpm::Error{rpm::ErrorKind::kOutOfMemory, ENOMEM,
                                         systemErrorText("read", input.path, ENOMEM)});
    }
  }
  outcome.path = std::move(input.path);
  return outcome;
}

std::optional<ScanOutcome> OrderedScan::next() {
  std::unique_lock lock(mutex_);
  headReady_.wait(lock, [&] {
    return stopped_ || (head_ < submitted_ && slotOf(head_).state == SlotState::kReady) ||
           (listed_ && head_ == submitted_);
  });
  if (stopped_ || head_ == submitted_) return std::nullopt;
  Slot& slot = slotOf(head_);
  std::optional<ScanOutcome> outcome = std::move(slot.outcome);
  slot.outcome.reset();
  slot.state = SlotState::kFree;
  ++head_;
  lock.unlock();
  windowFreed_.notify_one();
  // Wakes all, since the input that has just become the head may be among the waiters and charge()
  // now admits it.
  budgetFreed_.notify_all();
  return outcome;
}

// The head is admitted whatever the budget: otherwise later outcomes could hold all of it while
// next() waits for the head. charged_ can therefore exceed the budget, and std::min keeps the
// unsigned subtraction from wrapping: with a budget of 100 and 120 charged, 0 is left.
bool OrderedScan::charge(std::uint64_t index, std::size_t bytes) {
  std::unique_lock lock(mutex_);
  budgetFreed_.wait(lock, [&] {
    return stopped_ || index == head_ || bytes <= kMemoryBudget - std::min(charged_, kMemoryBudget);
  });
  if (stopped_) return false;
  charged_ += bytes;
  return true;
}

void OrderedScan::uncharge(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    charged_ -= bytes;
  }
  budgetFreed_.notify_all();
}

}  // namespace pkgpeek::python
