// The threads behind pkgpeek.scan: packages read in parallel, handed out in input order.
//
// A lister thread takes the paths as pkgpeek-scan does (scan/input_list.h: directories walked
// for their ".rpm" files, every other path a package) and queues them into a window of
// jobs * kWindowPerWorker inputs; worker threads open the packages and make their records
// (python/package_record.h) in any order; next() hands the outcomes out in input order,
// waiting for the one due. None of this touches the interpreter: the module calls next()
// without its lock and makes the Python objects afterwards.
//
// Memory: the packages that are open, read but not yet handed out included, are charged to
// one budget (kMemoryBudget). A worker whose package does not fit waits until records are
// handed out, unless its input is the next one due, which always goes on.
//
// stop() (also in the destructor) makes the lister and the workers give up at their next
// step and waits for them; an outcome not yet handed out is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkgpeek/result.h"
#include "pkgpeek/rpm/error.h"
#include "pkgpeek/rpm/reader.h"
#include "python/package_record.h"
#include "scan/input_list.h"
#include "zoneinfo/time_zone.h"

namespace pkgpeek::python {

inline constexpr std::size_t kWindowPerWorker = 64;
inline constexpr std::size_t kMemoryBudget = std::size_t{64} << 20;

// The outcome of one input, as pkgpeek-scan's line would tell it.
struct ScanOutcome {
  std::string path;
  // Why the directory at path could not be walked; empty for a package.
  std::string listingFailure;
  // For a package: its record, or why it could not be opened. An empty path is the system
  // failure ENOENT with the tool's text "Path cannot be empty!".
  std::optional<Result<PackageRecord, rpm::Error>> package;
};

class OrderedScan final : private scan::InputSink {
 public:
  // Starts the lister and jobs workers (at least one). Fails when no thread can be started.
  static Result<std::unique_ptr<OrderedScan>> start(std::vector<std::string> paths, unsigned jobs,
                                                    SharedLocalZone& localZone);
  OrderedScan(const OrderedScan&) = delete;
  OrderedScan& operator=(const OrderedScan&) = delete;
  ~OrderedScan() override;

  // The next outcome in input order, waiting for it; nullopt after the last one or once
  // stopped.
  std::optional<ScanOutcome> next();
  // Makes every thread give up and waits for them. Idempotent.
  void stop();

 private:
  enum class SlotState { kFree, kQueued, kForming, kReady };

  // Charges a package's buffers to the budget on behalf of one input.
  class SlotGate final : public rpm::MemoryGate {
   public:
    explicit SlotGate(OrderedScan& scan) : scan_(scan) {}
    bool acquire(std::size_t bytes) override { return scan_.charge(index, bytes); }
    void release(std::size_t bytes) override { scan_.uncharge(bytes); }
    std::uint64_t index = 0;

   private:
    OrderedScan& scan_;
  };

  struct Slot {
    explicit Slot(OrderedScan& scan) : gate(scan) {}
    // First, so that it outlives the package of outcome, which gives its charge back to it.
    SlotGate gate;
    SlotState state = SlotState::kFree;
    scan::ScanInput input;
    std::optional<ScanOutcome> outcome;
  };

  OrderedScan(std::vector<std::string> paths, unsigned jobs, SharedLocalZone& localZone);

  bool add(scan::ScanInput&& input) override;
  void listerLoop();
  void workerLoop();
  ScanOutcome formOutcome(scan::ScanInput input, SlotGate& gate);
  bool charge(std::uint64_t index, std::size_t bytes);
  void uncharge(std::size_t bytes);
  Slot& slotOf(std::uint64_t index) { return *slots_[index % slots_.size()]; }

  // Declared first, destroyed last: the slots' packages give their charge back on the way out.
  std::mutex mutex_;
  std::condition_variable inputQueued_;  // workers wait for inputs
  std::condition_variable headReady_;    // next() waits for the outcome due
  std::condition_variable windowFreed_;  // the lister waits for room
  std::condition_variable budgetFreed_;  // workers wait for memory
  std::size_t charged_ = 0;
  std::uint64_t submitted_ = 0;  // inputs queued so far
  std::uint64_t taken_ = 0;      // inputs taken by workers
  std::uint64_t head_ = 0;       // the next input to hand out
  bool listed_ = false;          // the lister is done
  bool stopped_ = false;

  std::vector<std::string> paths_;
  SharedLocalZone& localZone_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::thread lister_;
  std::vector<std::thread> workers_;
};

}  // namespace pkgpeek::python
