#include "scan/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#include "document/output.h"
#include "scan/interruption.h"

namespace pkgpeek::scan {
namespace {

// Notes on inputs whose own line could not be formed are kept up to this many.
constexpr std::size_t kMaxFormFailures = 100;

// The lister hands inputs over this many at a time (fewer before it waits for its source):
// one lock for several inputs, and idle workers woken for several.
constexpr std::size_t kInputsPerHandOver = 16;
// How long a short run of ready lines may wait for more before the writer takes it.
constexpr std::chrono::milliseconds kWriterPatience{2};
// The writer is woken for this many ready lines at most; fewer when the window is small.
constexpr std::size_t kMaxBatchLines = 64;

// Kept by each worker for the line of an input whose memory could not be had: a buffer that
// holds such a line whole unless its path is very long, and a reserve given back to the
// system first, so that the few small allocations of an error document find room.
constexpr std::size_t kErrorLineBytes = std::size_t{64} << 10;
constexpr std::size_t kSpareBytes = std::size_t{256} << 10;

}  // namespace

bool OrderedPipeline::Reserve::allocate() {
  if (!errorLine) errorLine.reset(new (std::nothrow) char[kErrorLineBytes]);
  if (!spare) spare.reset(new (std::nothrow) char[kSpareBytes]);
  return errorLine != nullptr;
}

// Takes the line of one input. A document the JSON writer encodes is encoded straight into a
// buffer lent from here and charged to the budget, so that a line up to directLineBytes is
// held once and handed over without a copy; pieces that come otherwise are gathered. A line
// of directLineBytes or more waits for its turn and goes straight to the output, piece by
// piece. When the memory for a line is refused, the writer fails with that reason and the
// document that follows (the error document) goes out in its turn, from the worker's reserve.
class OrderedPipeline::LineSink final : public JsonSink {
 public:
  LineSink(OrderedPipeline& pipeline, std::uint64_t index, Reserve& reserve)
      : pipeline_(pipeline), index_(index), reserve_(reserve) {}
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;
  ~LineSink() override { dropLine(); }

  LentBuffer lendBuffer(std::uint64_t outputLength, std::size_t bufferBytes) override {
    if (outputStopped_) return {nullptr, true};
    dropLine();  // a document after an earlier one (an error document) replaces it
    refusing_ = false;
    if (outputLength >= pipeline_.settings_.directLineBytes) {
      return goDirect() ? LentBuffer{} : LentBuffer{nullptr, true};
    }
    if (memoryShort_) {
      // An earlier buffer was refused: this small line goes out in its turn, from the reserve.
      reserve_.release();
      if (!goDirect()) return {nullptr, true};
      if (bufferBytes <= kErrorLineBytes) return {reserve_.errorLine.get(), false};
      return {};
    }
    if (!pipeline_.chargeLine(index_, bufferBytes)) {
      outputStopped_ = true;
      return {nullptr, true};
    }
    charge_ = bufferBytes;
    try {
      line_.resize(bufferBytes);
    } catch (const std::bad_alloc&) {
      dropLine();
      memoryShort_ = true;
      return {nullptr, true};
    }
    lent_ = true;
    return {line_.data(), false};
  }

  bool take(std::string_view piece) override {
    if (outputStopped_ || refusing_) return false;
    if (direct_) return write(piece);
    if (lent_ && piece.data() == line_.data()) {
      // The whole line, encoded in place.
      line_.resize(piece.size());
      lent_ = false;
      return true;
    }
    if (line_.size() + piece.size() >= pipeline_.settings_.directLineBytes) {
      if (!goDirect()) return false;
      const std::string gathered = std::exchange(line_, std::string());
      return write(gathered) && write(piece);
    }
    try {
      line_.append(piece);
    } catch (const std::bad_alloc&) {
      dropLine();
      memoryShort_ = true;
      refusing_ = true;
      return false;
    }
    return true;
  }

  // Whether memory for the line was refused and no line has been made since.
  bool memoryShort() const { return memoryShort_ && !direct_; }
  // Whether the output has failed.
  bool stopped() const { return outputStopped_; }

  // Makes ready for the out-of-memory line: what was gathered is dropped.
  void startOver() {
    dropLine();
    refusing_ = false;
    memoryShort_ = true;
  }

  // Ends the line: formed tells whether the former made one.
  FormedLine finish(bool formed, bool isError) {
    output_.reset();
    if (direct_) return {std::string(), 0, isError, true};
    if (!formed || outputStopped_ || refusing_) {
      dropLine();
      return {std::string(), 0, isError, false};
    }
    FormedLine line{std::move(line_), charge_, isError, false};
    charge_ = 0;
    return line;
  }

 private:
  bool goDirect() {
    if (direct_) return true;
    if (!pipeline_.awaitTurn(index_)) {
      outputStopped_ = true;
      return false;
    }
    direct_ = true;
    output_.emplace();
    return true;
  }

  bool write(std::string_view bytes) {
    if (pipeline_.writeOutput(bytes)) return true;
    outputStopped_ = true;
    return false;
  }

  void dropLine() {
    std::string().swap(line_);
    lent_ = false;
    if (charge_ != 0) pipeline_.returnCharge(std::exchange(charge_, 0));
  }

  OrderedPipeline& pipeline_;
  std::uint64_t index_;
  Reserve& reserve_;
  std::string line_;
  std::size_t charge_ = 0;
  bool lent_ = false;
  bool direct_ = false;
  bool outputStopped_ = false;         // the pipeline stopped: nothing more goes out
  bool refusing_ = false;              // this document's pieces could not be kept
  bool memoryShort_ = false;           // memory for a line was refused
  std::optional<OutputWrite> output_;  // held while the line goes out directly
};

// Charges a package's buffers to the budget while the package is open.
class OrderedPipeline::PackageGate final : public rpm::MemoryGate {
 public:
  PackageGate(OrderedPipeline& pipeline, std::uint64_t index)
      : pipeline_(pipeline), index_(index) {}
  bool acquire(std::size_t bytes) override { return pipeline_.chargeLine(index_, bytes); }
  void release(std::size_t bytes) override { pipeline_.returnCharge(bytes); }

 private:
  OrderedPipeline& pipeline_;
  std::uint64_t index_;
};

OrderedPipeline::OrderedPipeline(const PipelineSettings& settings, LineFormer& former,
                                 PipelineCounts& counts)
    : settings_(settings),
      former_(former),
      counts_(counts),
      slots_(std::max<std::size_t>(1, std::size_t{settings.jobs} * settings.windowPerWorker)),
      batchLines_(std::clamp<std::size_t>(slots_.size() / 2, 1, kMaxBatchLines)) {
  pending_.reserve(kInputsPerHandOver);
  formFailures_.reserve(kMaxFormFailures);
  reserves_.resize(std::max(1u, settings.jobs));
}

Result<std::unique_ptr<OrderedPipeline>> OrderedPipeline::start(const PipelineSettings& settings,
                                                                LineFormer& former,
                                                                PipelineCounts& counts) {
  std::unique_ptr<OrderedPipeline> pipeline;
  try {
    pipeline.reset(new OrderedPipeline(settings, former, counts));
  } catch (const std::bad_alloc&) {
    return Failure{"cannot allocate memory for the window"};
  }
  if (!pipeline->reserves_[0].allocate()) return Failure{"cannot allocate memory for the window"};
  try {
    pipeline->writer_ = std::thread(&OrderedPipeline::writerLoop, pipeline.get());
    pipeline->workers_.reserve(pipeline->reserves_.size());
    for (Reserve& reserve : pipeline->reserves_) {
      if (&reserve != &pipeline->reserves_[0] && !reserve.allocate()) break;
      pipeline->workers_.emplace_back(&OrderedPipeline::workerLoop, pipeline.get(), &reserve);
    }
  } catch (const std::system_error&) {
    // The threads that started do the work; without a writer or a worker, the calling thread.
  } catch (const std::bad_alloc&) {
  }
  if (!pipeline->writer_.joinable() || pipeline->workers_.empty()) {
    {
      const std::lock_guard lock(pipeline->mutex_);
      pipeline->inline_ = true;
      pipeline->closed_ = true;  // ends the threads that started, which have nothing to do
    }
    pipeline->inputQueued_.notify_all();
    pipeline->headReady_.notify_all();
    pipeline->stopThreads();
    pipeline->workers_.clear();
    const std::lock_guard lock(pipeline->mutex_);
    pipeline->closed_ = false;
  }
  return pipeline;
}

OrderedPipeline::~OrderedPipeline() {
  if (!finished_) finish();
}

bool OrderedPipeline::add(ScanInput&& input) {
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
      if (inline_) {
        workInline(lock);
      } else {
        wakeWorkers();  // the window is full of inputs: none may wait for the lister
        listerWaiting_ = true;
        windowFreed_.wait(lock, [&] { return stopped_ || submitted_ - head_ < slots_.size(); });
        listerWaiting_ = false;
      }
    }
    if (stopped_) break;
    Slot& slot = slotOf(submitted_);
    slot.input = std::move(input);
    slot.state = SlotState::kQueued;
    ++submitted_;
    counts_.submitted.store(submitted_, std::memory_order_relaxed);
  }
  pending_.clear();
  if (inline_) {
    workInline(lock);
  } else {
    wakeWorkers();
  }
  return !stopped_;
}

void OrderedPipeline::workInline(std::unique_lock<std::mutex>& lock) {
  std::vector<std::string> taken;
  std::string batch;
  while (!stopped_ && taken_ < submitted_) {
    formNext(lock, reserves_[0]);
    if (!writeReady(lock, taken, batch)) return;
  }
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
  if (droppedFailures_ > 0) {
    try {
      summary.formFailures.push_back("no line could be formed for want of memory, " +
                                     std::to_string(droppedFailures_) + " times");
    } catch (const std::bad_alloc&) {
    }
  }
  return summary;
}

void OrderedPipeline::stopThreads() {
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  if (writer_.joinable()) writer_.join();
}

void OrderedPipeline::workerLoop(Reserve* reserve) {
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
    formNext(lock, *reserve);
  }
}

void OrderedPipeline::formNext(std::unique_lock<std::mutex>& lock, Reserve& reserve) {
  const std::uint64_t index = taken_++;
  Slot& slot = slotOf(index);
  const ScanInput input = std::move(slot.input);
  slot.state = SlotState::kForming;
  lock.unlock();
  FormedLine formed = formOne(index, input, reserve);
  lock.lock();
  handOverLine(index, std::move(formed));
}

OrderedPipeline::FormedLine OrderedPipeline::formOne(std::uint64_t index, const ScanInput& input,
                                                     Reserve& reserve) {
  PackageGate gate(*this, index);
  LineSink sink(*this, index, reserve);
  bool formed = false;
  bool isError = false;
  try {
    const Result<DocumentKind> kind = former_.formLine(input, sink, gate);
    formed = kind.ok();
    isError = formed && *kind == DocumentKind::kError;
    if (!formed && !sink.stopped()) noteFailure(input, kind.error().text);
  } catch (const std::bad_alloc&) {
    noteFailure(input, "out of memory");
  }
  if ((!formed || sink.memoryShort()) && !sink.stopped()) {
    // No line for want of memory: the former's line for that failure goes out in its turn.
    sink.startOver();
    reserve.release();
    try {
      formed = former_.formOutOfMemoryLine(input, sink).ok();
    } catch (const std::bad_alloc&) {
      formed = false;
    }
    isError = true;
    if (!formed) {
      const std::lock_guard lock(mutex_);
      ++droppedFailures_;
    }
  }
  FormedLine line = sink.finish(formed, isError);
  if (!reserve.spare) reserve.allocate();
  return line;
}

void OrderedPipeline::noteFailure(const ScanInput& input, std::string_view why) {
  const std::lock_guard lock(mutex_);
  if (formFailures_.size() == formFailures_.capacity()) return;
  try {
    std::string note = input.path;
    note.append(": ").append(why);
    formFailures_.push_back(std::move(note));  // within the capacity reserved: no allocation
  } catch (const std::bad_alloc&) {
    ++droppedFailures_;
  }
}

void OrderedPipeline::handOverLine(std::uint64_t index, FormedLine formed) {
  Slot& slot = slotOf(index);
  slot.isError = formed.isError;
  if (formed.wentDirect) {
    slot.state = SlotState::kWritten;
    headReady_.notify_one();
    return;
  }
  if (formed.line.empty() && !stopped_) {
    // No line could be formed at all, not even the out-of-memory line: nothing to write.
    slot.state = SlotState::kWritten;
    headReady_.notify_one();
    return;
  }
  slot.line = std::move(formed.line);
  slot.charge = formed.charge;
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
  if (inline_) return !stopped_;  // every earlier line is out already
  Slot& slot = slotOf(index);
  slot.state = SlotState::kAwaitingTurn;
  if (index == head_) headReady_.notify_one();
  turnChanged_.wait(lock, [&] { return stopped_ || slot.state == SlotState::kWritingDirect; });
  return !stopped_;
}

bool OrderedPipeline::chargeLine(std::uint64_t index, std::size_t bytes) {
  // Without the lock while the bytes fit, as they nearly always do.
  std::size_t charged = chargedBytes_.load();
  while (charged + bytes <= settings_.memoryBudget) {
    if (chargedBytes_.compare_exchange_weak(charged, charged + bytes)) return true;
  }
  std::unique_lock lock(mutex_);
  ++budgetWaiters_;
  budgetFreed_.wait(lock, [&] {
    return stopped_ || index == head_ || chargedBytes_.load() + bytes <= settings_.memoryBudget;
  });
  --budgetWaiters_;
  if (stopped_) return false;
  chargedBytes_ += bytes;
  return true;
}

void OrderedPipeline::returnCharge(std::size_t bytes) {
  chargedBytes_ -= bytes;
  // A waiter counts itself under the lock before it looks at the charge, so it either sees
  // these bytes back or is counted here.
  if (budgetWaiters_.load() > 0) {
    const std::lock_guard lock(mutex_);
    budgetFreed_.notify_all();
  }
}

bool OrderedPipeline::writeOutput(std::string_view bytes) {
  Result<void, SystemError> written = writeAll(settings_.outputFd, bytes);
  if (written) return true;
  const std::lock_guard lock(mutex_);
  stop(written.error().number);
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
  budgetFreed_.notify_all();
}

void OrderedPipeline::release(Slot& slot) {
  errorLines_ += slot.isError ? 1 : 0;
  ++writtenLines_;
  slot.state = SlotState::kFree;
  ++head_;
  counts_.written.store(writtenLines_, std::memory_order_relaxed);
  counts_.errorLines.store(errorLines_, std::memory_order_relaxed);
  advanceReadyEnd();
  // A worker whose line waits for room may now be the head's.
  if (budgetWaiters_.load() > 0) budgetFreed_.notify_all();
  // The lister refills the window once half of it is free, not after every line.
  if (listerWaiting_ && submitted_ - head_ <= slots_.size() / 2) windowFreed_.notify_one();
}

OrderedPipeline::SlotState OrderedPipeline::headState() const {
  return head_ < submitted_ ? slots_[head_ % slots_.size()].state : SlotState::kFree;
}

bool OrderedPipeline::writerMustAct() const {
  const SlotState head = headState();
  return stopped_ || (closed_ && readyEnd_ == submitted_) || readyEnd_ - head_ >= batchLines_ ||
         head == SlotState::kAwaitingTurn || head == SlotState::kWritten;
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

void OrderedPipeline::takeReadyLines(std::vector<std::string>& taken, std::size_t& charge) {
  std::size_t takenBytes = 0;
  do {
    Slot& slot = slotOf(head_);
    taken.push_back(std::move(slot.line));
    slot.line = std::string();
    takenBytes += taken.back().size();
    charge += std::exchange(slot.charge, 0);
    release(slot);
  } while (takenBytes < settings_.writeBytes && headState() == SlotState::kReady);
}

bool OrderedPipeline::writeLines(std::vector<std::string>& lines, std::string& batch) {
  const OutputWrite output;
  bool written = true;
  for (const std::string& line : lines) {
    if (line.size() >= settings_.writeBytes || batch.size() + line.size() > batch.capacity()) {
      // Written alone rather than copied, as is a line that the batch has no room for.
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

bool OrderedPipeline::writeReady(std::unique_lock<std::mutex>& lock,
                                 std::vector<std::string>& taken, std::string& batch) {
  for (;;) {
    const SlotState head = headState();
    if (head == SlotState::kWritten) {
      release(slotOf(head_));  // written directly by its worker
      continue;
    }
    if (head != SlotState::kReady) return !stopped_;
    std::size_t charge = 0;
    try {
      takeReadyLines(taken, charge);
    } catch (const std::bad_alloc&) {
      // taken could not grow: what it holds goes out, the rest waits for the next round
    }
    lock.unlock();
    const bool written = writeLines(taken, batch);
    lock.lock();
    chargedBytes_ -= charge;
    if (budgetWaiters_.load() > 0) budgetFreed_.notify_all();
    if (!written) return false;
  }
}

void OrderedPipeline::writerLoop() {
  std::string batch;
  std::vector<std::string> taken;
  try {
    // Made up front, so that gathering lines needs no memory while the scan runs.
    batch.reserve(settings_.writeBytes);
    taken.reserve(kMaxBatchLines * 4);
  } catch (const std::bad_alloc&) {
  }
  std::unique_lock lock(mutex_);
  while (awaitWriterWork(lock)) {
    if (headState() == SlotState::kAwaitingTurn) {
      // Every earlier line is out: the worker has the output to itself.
      if (!giveTurn(lock)) return;
      continue;
    }
    if (!writeReady(lock, taken, batch)) return;
  }
}

}  // namespace pkgpeek::scan
