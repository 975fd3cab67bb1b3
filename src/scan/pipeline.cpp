#include "scan/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#include "tool/output.h"

namespace pkgpeek::scan {
namespace {

// Texts of lines that could not be formed at all are kept up to this many.
constexpr std::size_t kMaxFormFailures = 100;

// The lister hands inputs over this many at a time (fewer before it waits for its source):
// one lock for several inputs, and idle workers woken for several.
constexpr std::size_t kInputsPerHandOver = 16;
// How long a short run of ready lines may wait for more before the writer takes it.
constexpr std::chrono::milliseconds kWriterPatience{2};
// The writer is woken for this many ready lines at most; fewer when the window is small.
constexpr std::size_t kMaxBatchLines = 64;

}  // namespace

// Collects a line while it is shorter than directLineBytes; once it would reach that size,
// waits for its turn and writes what it has and every later piece straight to the output. The
// JSON writer hands a line shorter than its piece size over in one piece, and a longer one in
// pieces of exactly that size, so a long line goes out from the writer's own buffer.
class OrderedPipeline::LineSink final : public JsonSink {
 public:
  LineSink(OrderedPipeline& pipeline, std::uint64_t index) : pipeline_(pipeline), index_(index) {}

  bool take(std::string_view piece) override {
    if (failed_) return false;
    if (!direct_) {
      if (line_.size() + piece.size() < pipeline_.settings_.directLineBytes) {
        try {
          line_.append(piece);
          return true;
        } catch (const std::bad_alloc&) {
          outOfMemory_ = true;
          failed_ = true;
          return false;
        }
      }
      if (!pipeline_.awaitTurn(index_)) return fail();
      direct_ = true;
      const bool written = pipeline_.writeOutput(line_);
      std::string().swap(line_);
      if (!written) return fail();
    }
    return pipeline_.writeOutput(piece) || fail();
  }

  bool outOfMemory() const { return outOfMemory_; }

  // Ends the line: formed tells whether there is one to write at all.
  FormedLine finish(bool formed, bool isError) {
    if (direct_) return {std::string(), isError, true, {}};
    if (!formed || failed_) line_.clear();
    return {std::move(line_), isError, false, {}};
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  OrderedPipeline& pipeline_;
  std::uint64_t index_;
  std::string line_;
  bool direct_ = false;
  bool failed_ = false;
  bool outOfMemory_ = false;
};

OrderedPipeline::OrderedPipeline(const PipelineSettings& settings, LineFormer& former,
                                 PipelineCounts& counts)
    : settings_(settings),
      former_(former),
      counts_(counts),
      slots_(std::max<std::size_t>(1, std::size_t{settings.jobs} * settings.windowPerWorker)),
      batchLines_(std::clamp<std::size_t>(slots_.size() / 2, 1, kMaxBatchLines)) {}

Result<std::unique_ptr<OrderedPipeline>> OrderedPipeline::start(const PipelineSettings& settings,
                                                                LineFormer& former,
                                                                PipelineCounts& counts) {
  std::unique_ptr<OrderedPipeline> pipeline(new OrderedPipeline(settings, former, counts));
  try {
    pipeline->writer_ = std::thread(&OrderedPipeline::writerLoop, pipeline.get());
  } catch (const std::system_error& error) {
    return Failure{std::string("cannot start the writer thread: ") + error.what()};
  }
  // Fewer workers than asked for still make progress; none at all do not.
  for (unsigned i = 0; i < std::max(1u, settings.jobs); ++i) {
    try {
      pipeline->workers_.emplace_back(&OrderedPipeline::workerLoop, pipeline.get());
    } catch (const std::system_error& error) {
      if (!pipeline->workers_.empty()) break;
      pipeline->finish();
      return Failure{std::string("cannot start a worker thread: ") + error.what()};
    }
  }
  return pipeline;
}

OrderedPipeline::~OrderedPipeline() {
  if (!finished_) finish();
}

bool OrderedPipeline::take(ScanInput&& input) {
  pending_.push_back(std::move(input));
  return pending_.size() < kInputsPerHandOver || handOver();
}

void OrderedPipeline::beforeWaiting() {
  handOver();
}

bool OrderedPipeline::handOver() {
  std::unique_lock lock(mutex_);
  for (ScanInput& input : pending_) {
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
    ++submitted_;
    counts_.submitted.store(submitted_, std::memory_order_relaxed);
  }
  pending_.clear();
  wakeWorkers();
  return !stopped_;
}

void OrderedPipeline::wakeWorkers() {
  if (waitingWorkers_ > wokenWorkers_ && taken_ < submitted_) {
    inputQueued_.notify_all();
    wokenWorkers_ = waitingWorkers_;
  }
}

PipelineSummary OrderedPipeline::finish() {
  handOver();
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  inputQueued_.notify_all();
  headReady_.notify_all();
  stopThreads();
  finished_ = true;
  PipelineSummary summary;
  summary.lines = writtenLines_;
  summary.errorLines = errorLines_;
  summary.outputError = outputError_;
  summary.formFailures = std::move(formFailures_);
  return summary;
}

void OrderedPipeline::stopThreads() {
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  if (writer_.joinable()) writer_.join();
}

void OrderedPipeline::workerLoop() {
  // One hold of the lock hands over a line and takes the next input.
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!stopped_ && !closed_ && taken_ == submitted_) {
      ++waitingWorkers_;
      inputQueued_.wait(lock);
      --waitingWorkers_;
      if (wokenWorkers_ > 0) --wokenWorkers_;
    }
    if (stopped_ || taken_ == submitted_) return;
    const std::uint64_t index = taken_++;
    Slot& slot = slotOf(index);
    const ScanInput input = std::move(slot.input);
    slot.state = SlotState::kForming;
    lock.unlock();
    FormedLine formed = formOne(index, input);
    lock.lock();
    handOverLine(lock, index, std::move(formed));
  }
}

OrderedPipeline::FormedLine OrderedPipeline::formOne(std::uint64_t index, const ScanInput& input) {
  LineSink sink(*this, index);
  Result<DocumentKind> kind = Failure{"out of memory"};
  try {
    kind = former_.formLine(input, sink);
  } catch (const std::bad_alloc&) {
    // kind stays the failure
  }
  if (sink.outOfMemory()) kind = Failure{"out of memory"};
  FormedLine formed = sink.finish(kind.ok(), !kind.ok() || *kind == DocumentKind::kError);
  if (!kind) formed.failure = input.path + ": " + kind.error();
  return formed;
}

void OrderedPipeline::handOverLine(std::unique_lock<std::mutex>& lock, std::uint64_t index,
                                   FormedLine formed) {
  if (formed.failure && formFailures_.size() < kMaxFormFailures) {
    formFailures_.push_back(std::move(*formed.failure));
  }
  Slot& slot = slotOf(index);
  slot.isError = formed.isError;
  if (formed.wentDirect) {
    slot.state = SlotState::kWritten;
    headReady_.notify_one();
    return;
  }
  if (index != head_ && bufferedBytes_ + formed.line.size() > settings_.bufferedBytesBudget) {
    // Too much waits in the window already: this line goes out in its turn, by this worker.
    slot.state = SlotState::kAwaitingTurn;
    turnChanged_.wait(lock, [&] { return stopped_ || slot.state == SlotState::kWritingDirect; });
    if (stopped_) return;
    lock.unlock();
    writeOutput(formed.line);
    lock.lock();
    slot.state = SlotState::kWritten;
    headReady_.notify_one();
    return;
  }
  bufferedBytes_ += formed.line.size();
  slot.line = std::move(formed.line);
  slot.state = SlotState::kReady;
  advanceReadyEnd();
  // The writer is woken for a batch, for the last lines, or when it waits for the head's line;
  // a shorter run of ready lines then waits for kWriterPatience at most.
  if (readyEnd_ - head_ >= batchLines_ || (closed_ && readyEnd_ == submitted_) ||
      (writerIdle_ && index == head_)) {
    headReady_.notify_one();
  }
}

void OrderedPipeline::advanceReadyEnd() {
  if (readyEnd_ < head_) readyEnd_ = head_;
  while (readyEnd_ < submitted_ && slotOf(readyEnd_).state == SlotState::kReady) ++readyEnd_;
}

bool OrderedPipeline::awaitTurn(std::uint64_t index) {
  std::unique_lock lock(mutex_);
  Slot& slot = slotOf(index);
  slot.state = SlotState::kAwaitingTurn;
  if (index == head_) headReady_.notify_one();
  turnChanged_.wait(lock, [&] { return stopped_ || slot.state == SlotState::kWritingDirect; });
  return !stopped_;
}

bool OrderedPipeline::writeOutput(std::string_view bytes) {
  if (writeAll(settings_.outputFd, bytes)) return true;
  const int error = errno;
  const std::lock_guard lock(mutex_);
  stop(error);
  return false;
}

void OrderedPipeline::stop(int error) {
  if (!stopped_) {
    stopped_ = true;
    outputError_ = error;
  }
  inputQueued_.notify_all();
  headReady_.notify_all();
  windowFreed_.notify_all();
  turnChanged_.notify_all();
}

void OrderedPipeline::release(Slot& slot) {
  errorLines_ += slot.isError ? 1 : 0;
  ++writtenLines_;
  slot.state = SlotState::kFree;
  ++head_;
  counts_.written.store(writtenLines_, std::memory_order_relaxed);
  counts_.errorLines.store(errorLines_, std::memory_order_relaxed);
  advanceReadyEnd();
  // The lister refills the window once half of it is free, not after every line.
  if (listerWaiting_ && submitted_ - head_ <= slots_.size() / 2) windowFreed_.notify_one();
}

OrderedPipeline::SlotState OrderedPipeline::headState() const {
  return head_ < submitted_ ? slots_[head_ % slots_.size()].state : SlotState::kFree;
}

bool OrderedPipeline::writerMustAct() const {
  return stopped_ || (closed_ && readyEnd_ == submitted_) || readyEnd_ - head_ >= batchLines_ ||
         headState() == SlotState::kAwaitingTurn;
}

bool OrderedPipeline::awaitWriterWork(std::unique_lock<std::mutex>& lock) {
  if (!writerMustAct() && headState() != SlotState::kReady) {
    // Nothing to write until the head's line is ready: no need to look again and again.
    writerIdle_ = true;
    headReady_.wait(lock, [&] { return writerMustAct() || headState() == SlotState::kReady; });
    writerIdle_ = false;
  }
  if (!writerMustAct()) {
    headReady_.wait_for(lock, kWriterPatience, [&] { return writerMustAct(); });
  }
  return !stopped_ && !(closed_ && head_ == submitted_);
}

bool OrderedPipeline::giveTurn(std::unique_lock<std::mutex>& lock) {
  Slot& slot = slotOf(head_);
  slot.state = SlotState::kWritingDirect;
  turnChanged_.notify_all();
  headReady_.wait(lock, [&] { return stopped_ || slot.state == SlotState::kWritten; });
  if (stopped_) return false;
  release(slot);
  return true;
}

void OrderedPipeline::takeReadyLines(std::vector<std::string>& taken) {
  std::size_t takenBytes = 0;
  do {
    Slot& slot = slotOf(head_);
    takenBytes += slot.line.size();
    bufferedBytes_ -= slot.line.size();
    taken.push_back(std::move(slot.line));
    slot.line = std::string();
    release(slot);
  } while (takenBytes < settings_.writeBytes && headState() == SlotState::kReady);
}

bool OrderedPipeline::writeLines(std::vector<std::string>& lines, std::string& batch) {
  bool written = true;
  for (const std::string& line : lines) {
    if (line.size() >= settings_.writeBytes) {
      written = (batch.empty() || writeOutput(batch)) && writeOutput(line);
      batch.clear();
    } else {
      batch.append(line);
    }
    if (!written) break;
  }
  if (written && !batch.empty()) written = writeOutput(batch);
  batch.clear();
  lines.clear();
  return written;
}

void OrderedPipeline::writerLoop() {
  std::string batch;
  std::vector<std::string> taken;
  std::unique_lock lock(mutex_);
  while (awaitWriterWork(lock)) {
    if (headState() == SlotState::kAwaitingTurn) {
      // Every earlier line is out: the worker has the output to itself.
      if (!giveTurn(lock)) return;
      continue;
    }
    if (headState() != SlotState::kReady) continue;
    takeReadyLines(taken);
    lock.unlock();
    const bool written = writeLines(taken, batch);
    lock.lock();
    if (!written) return;
  }
}

}  // namespace pkgpeek::scan
