// The ordered parallel pipeline: inputs in, one line per input out, in input order.
//
// Worker threads form the lines; one writer thread writes them in input order, several
// lines per write, each line whole. At most `window` inputs are between submission and
// output at any time, so the lister waits while the window is full.
//
// Memory follows one budget in bytes, whatever the number of workers: the packages being read
// and the lines being formed or waiting are charged to memoryBudget. A package's buffers are
// charged while it is open; a line is encoded straight into a buffer charged until the line
// is written. A worker whose memory does not fit waits, unless its input is the next to be
// written, which always goes on. A line of directLineBytes or more is not held whole: its
// worker waits until every earlier line has been written and then writes it straight to the
// output, piece by piece as the document is encoded.
//
// Every input gets its line. When the memory for a line cannot be had, the worker writes the
// document that the line former gives for that failure instead, in its turn, from memory
// kept for it; standard error may get a note (formFailures). Threads that cannot be started
// are done without: with no worker or no writer, the calling thread forms and writes every
// line itself, in add().
//
// When a write fails, the pipeline stops: workers take no more inputs and add() returns
// false; the failure's errno is in the summary.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "document/package_document.h"
#include "json/json_writer.h"
#include "pkgpeek/result.h"
#include "pkgpeek/rpm/reader.h"
#include "scan/input_list.h"

namespace pkgpeek::scan {

// Writes the line of one input, its line feed included, into the sink; called on worker
// threads, several at once. A failure must leave the sink without a piece. Memory that a
// package's sizes decide is taken through the gate, which charges it to the line budget.
class LineFormer {
 public:
  virtual ~LineFormer() = default;
  virtual Result<DocumentKind> formLine(const ScanInput& input, JsonSink& sink,
                                        rpm::MemoryGate& gate) = 0;
  // The line of an input whose own line could not be formed for want of memory: small, and
  // made with as little memory as can be.
  virtual Result<DocumentKind> formOutOfMemoryLine(const ScanInput& input, JsonSink& sink) = 0;
};

struct PipelineSettings {
  unsigned jobs = 1;
  std::size_t windowPerWorker = 128;
  std::size_t directLineBytes = kJsonPieceSize;
  // Packages being read, lines being encoded and lines waiting for the writer, together; the
  // input that is next to be written may go beyond it.
  std::size_t memoryBudget = std::size_t{8} << 20;
  std::size_t writeBytes = std::size_t{1} << 18;  // lines are gathered up to this for one write
  int outputFd = 1;
};

// What the progress display reads while the pipeline runs.
struct PipelineCounts {
  std::atomic<std::uint64_t> submitted{0};
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> errorLines{0};
};

struct PipelineSummary {
  std::uint64_t lines = 0;       // written whole
  std::uint64_t errorLines = 0;  // of those, error documents
  int outputError = 0;           // errno of the failed write; 0 when every write succeeded
  // Notes on inputs whose own line could not be formed ("<path>: <why>"), the first few.
  std::vector<std::string> formFailures;
};

class OrderedPipeline final : public InputSink {
 public:
  // Starts the threads, as many workers as can be started; fails only when the memory for
  // the window cannot be had.
  static Result<std::unique_ptr<OrderedPipeline>> start(const PipelineSettings& settings,
                                                        LineFormer& former, PipelineCounts& counts);
  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;
  ~OrderedPipeline() override;

  // Queues the input, waiting while the window is full; inputs are handed to the workers a
  // few at a time, and all of them before the lister waits for its source. Without threads,
  // forms and writes the lines of the inputs handed over. False once the output has failed.
  bool add(ScanInput&& input) override;
  void beforeWaiting() override;
  // Waits for the lines of every input submitted and stops the threads.
  PipelineSummary finish();

 private:
  class LineSink;
  friend class LineSink;
  class PackageGate;

  enum class SlotState {
    kFree,
    kQueued,         // submitted, not yet taken by a worker
    kForming,        // taken by a worker
    kReady,          // its line waits for the writer
    kAwaitingTurn,   // its worker waits to write the line itself
    kWritingDirect,  // its worker has the output
    kWritten,        // its worker is done with the output
  };
  struct Slot {
    SlotState state = SlotState::kFree;
    ScanInput input;
    std::string line;
    std::size_t charge = 0;  // of the line budget, held until the line is written
    bool isError = false;
  };

  // What a worker keeps for the line of an input whose memory could not be had: a buffer
  // for a small error line, and a reserve given back to the system before that line is made.
  struct Reserve {
    std::unique_ptr<char[]> errorLine;
    std::unique_ptr<char[]> spare;
    bool allocate();
    void release() { spare.reset(); }
  };

  // What a worker made of an input.
  struct FormedLine {
    std::string line;  // with its line feed; empty when it went out directly or the output failed
    std::size_t charge = 0;
    bool isError = false;
    bool wentDirect = false;  // written straight to the output in its turn
  };

  OrderedPipeline(const PipelineSettings& settings, LineFormer& former, PipelineCounts& counts);
  Slot& slotOf(std::uint64_t index) { return slots_[index % slots_.size()]; }

  void workerLoop(Reserve* reserve);
  // Takes the next queued input and forms its line; with the lock held, released meanwhile.
  void formNext(std::unique_lock<std::mutex>& lock, Reserve& reserve);
  FormedLine formOne(std::uint64_t index, const ScanInput& input, Reserve& reserve);
  // Keeps a note on an input whose own line could not be formed; never fails.
  void noteFailure(const ScanInput& input, std::string_view why);
  // Hands the formed line over to the writer; with the lock held.
  void handOverLine(std::uint64_t index, FormedLine formed);
  void writerLoop();
  // The writer's steps, with the lock held unless said otherwise.
  SlotState headState() const;
  bool writerMustAct() const;
  // Waits until there is something to do; false when the writer is done.
  bool awaitWriterWork(std::unique_lock<std::mutex>& lock);
  // Lets the head's worker write its line and waits until it has; false when the output failed.
  bool giveTurn(std::unique_lock<std::mutex>& lock);
  // Moves the ready lines at the head into taken, as many as fill one write; their charges
  // are added to charge.
  void takeReadyLines(std::vector<std::string>& taken, std::size_t& charge);
  // Without the lock: one write for the lines, a line of a write's size or more alone.
  bool writeLines(std::vector<std::string>& lines, std::string& batch);
  // Writes the ready lines at the head and releases the lines written directly; false when
  // the output failed. With the lock held, released while writing.
  bool writeReady(std::unique_lock<std::mutex>& lock, std::vector<std::string>& taken,
                  std::string& batch);
  // Worker side of a line written straight to the output: waits until every earlier line is
  // out. False when the output has failed.
  bool awaitTurn(std::uint64_t index);
  // Worker side of the budget: waits until bytes fit, or the input is the next to be written.
  // False when the output has failed.
  bool chargeLine(std::uint64_t index, std::size_t bytes);
  void returnCharge(std::size_t bytes);
  bool writeOutput(std::string_view bytes);
  void stop(int error);
  // Wakes the idle workers when inputs are queued; with the lock held.
  void wakeWorkers();
  // Queues the lister's pending inputs, waiting for room; false once the output has failed.
  bool handOver();
  // Without threads: forms and writes the line of every queued input; with the lock held.
  void workInline(std::unique_lock<std::mutex>& lock);
  // Counts the head's line as written and frees its slot; with the lock held.
  void release(Slot& slot);
  // Moves readyEnd_ past the lines ready at the head; with the lock held.
  void advanceReadyEnd();
  void stopThreads();

  PipelineSettings settings_;
  LineFormer& former_;
  PipelineCounts& counts_;

  std::mutex mutex_;
  std::condition_variable inputQueued_;  // workers wait for inputs
  std::condition_variable headReady_;    // the writer waits for the next line in order
  std::condition_variable windowFreed_;  // the lister waits for room
  std::condition_variable turnChanged_;  // direct writers wait for their turn
  std::condition_variable budgetFreed_;  // workers wait for room in the line budget
  std::vector<ScanInput> pending_;       // the lister's, not yet queued
  std::vector<Slot> slots_;
  std::size_t batchLines_;
  std::uint64_t submitted_ = 0;  // inputs queued so far
  std::uint64_t taken_ = 0;      // inputs taken by workers
  std::uint64_t head_ = 0;       // the next input whose line is to be written
  std::uint64_t readyEnd_ = 0;   // the first input from head_ on whose line is not ready
  std::atomic<std::size_t> chargedBytes_{0};  // of the memory budget; taken without the lock
  std::atomic<unsigned> budgetWaiters_{0};    // changed only with the lock held
  bool listerWaiting_ = false;
  unsigned waitingWorkers_ = 0;  // workers waiting for inputs
  unsigned wokenWorkers_ = 0;    // of those, how many have been woken and not yet run
  bool writerIdle_ = false;      // the writer waits for the head's line, without a time limit
  bool closed_ = false;          // no more inputs will come
  bool stopped_ = false;         // the output failed
  bool inline_ = false;          // no threads: the calling thread does the work
  int outputError_ = 0;
  std::uint64_t writtenLines_ = 0;
  std::uint64_t errorLines_ = 0;
  std::vector<std::string> formFailures_;  // capacity reserved up front
  std::size_t droppedFailures_ = 0;

  std::vector<Reserve> reserves_;  // one per worker, or one for the calling thread
  std::vector<std::thread> workers_;
  std::thread writer_;
  bool finished_ = false;
};

}  // namespace pkgpeek::scan
