#include "scan/line_writer.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "document/output.h"
#include "scan/interruption.h"

namespace pkgpeek::scan {
namespace {

// Notes on inputs whose own line could not be formed are kept up to this many.
constexpr std::size_t kMaxFormFailures = 100;
// How often the writer, waiting for the next line, looks whether its reader has gone.
constexpr std::chrono::milliseconds kReaderCheckPeriod{100};
// How long a short run of ready lines may wait for more before the writer takes it.
constexpr std::chrono::milliseconds kWriterPatience{2};
// The writer is woken for this many ready lines at most; fewer when the window is small.
constexpr std::size_t kMaxBatchLines = 64;

// Kept by each worker for the line of an input whose memory could not be had: a buffer that
// holds such a line whole unless its path is very long, and a reserve given back to the
// system first, so that the few small allocations of an error document find room.
constexpr std::size_t kErrorLineBytes = std::size_t{64} << 10;
constexpr std::size_t kSpareBytes = std::size_t{256} << 10;

struct Reserve {
  std::unique_ptr<char[]> errorLine;
  std::unique_ptr<char[]> spare;
  bool allocate() {
    if (!errorLine) errorLine.reset(new (std::nothrow) char[kErrorLineBytes]);
    if (!spare) spare.reset(new (std::nothrow) char[kSpareBytes]);
    return errorLine != nullptr;
  }
  void release() { spare.reset(); }
};

// What a worker made of an input.
struct FormedLine {
  std::string line;  // with its line feed; empty when it went out directly or the output failed
  std::size_t charge = 0;
  bool isError = false;
  bool wentDirect = false;  // written straight to the output in its turn
};

// The output, shared by the writer and the workers that write their lines directly.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  bool write(std::string_view bytes) {
    Result<void, SystemError> written = writeAll(fd_, bytes);
    if (written) return true;
    fail(written.error().number);
    return false;
  }

  // Whether the reader of a pipe has gone, found without writing: the scan stops at once
  // instead of at its next line, which may be a slow URL's. The failure is then EPIPE.
  bool readerGone() {
    pollfd output{fd_, POLLOUT, 0};
    if (::poll(&output, 1, 0) != 1 || (output.revents & POLLERR) == 0) return false;
    struct stat status {};
    if (::fstat(fd_, &status) != 0 || !S_ISFIFO(status.st_mode)) return false;
    fail(EPIPE);
    return true;
  }
  int error() const { return error_.load(); }

 private:
  void fail(int error) {
    int expected = 0;
    error_.compare_exchange_strong(expected, error);
  }

  int fd_;
  std::atomic<int> error_{0};
};

class LineBatchFormer;

// Takes the line of one input. A document the JSON writer encodes is encoded straight into a
// buffer lent from here and charged to the budget, so that a line up to directLineBytes is
// held once and handed over without a copy; pieces that come otherwise are gathered. A line
// of directLineBytes or more waits for its turn and goes straight to the output, piece by
// piece. When the memory for a line is refused, the writer fails with that reason and the
// document that follows (the error document) goes out in its turn, from the worker's reserve.
class LineSink final : public JsonSink {
 public:
  LineSink(std::size_t directLineBytes, Output& output, batch::Worker& worker, Reserve& reserve)
      : directLineBytes_(directLineBytes), output_(output), worker_(worker), reserve_(reserve) {}
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;
  ~LineSink() override { dropLine(); }

  LentBuffer lendBuffer(std::uint64_t outputLength, std::size_t bufferBytes) override {
    if (outputStopped_) return {nullptr, true};
    dropLine();  // a document after an earlier one (an error document) replaces it
    refusing_ = false;
    if (outputLength >= directLineBytes_) {
      return goDirect() ? LentBuffer{} : LentBuffer{nullptr, true};
    }
    if (memoryShort_) {
      // An earlier buffer was refused: this small line goes out in its turn, from the reserve.
      reserve_.release();
      if (!goDirect()) return {nullptr, true};
      if (bufferBytes <= kErrorLineBytes && reserve_.errorLine) {
        return {reserve_.errorLine.get(), false};
      }
      return {};
    }
    if (!worker_.charge(bufferBytes)) {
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
    if (line_.size() + piece.size() >= directLineBytes_) {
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
  // Whether the output has failed or the batch stopped.
  bool stopped() const { return outputStopped_; }

  // Makes ready for the out-of-memory line: what was gathered is dropped.
  void startOver() {
    dropLine();
    refusing_ = false;
    memoryShort_ = true;
  }

  // Ends the line: formed tells whether the former made one.
  FormedLine finish(bool formed, bool isError) {
    signalGuard_.reset();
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
    if (!worker_.awaitTurn()) {
      outputStopped_ = true;
      return false;
    }
    direct_ = true;
    signalGuard_.emplace();
    return true;
  }

  bool write(std::string_view bytes) {
    if (output_.write(bytes)) return true;
    outputStopped_ = true;
    return false;
  }

  void dropLine() {
    std::string().swap(line_);
    lent_ = false;
    if (charge_ != 0) worker_.uncharge(std::exchange(charge_, 0));
  }

  std::size_t directLineBytes_;
  Output& output_;
  batch::Worker& worker_;
  Reserve& reserve_;
  std::string line_;
  std::size_t charge_ = 0;
  bool lent_ = false;
  bool direct_ = false;
  bool outputStopped_ = false;              // nothing more goes out
  bool refusing_ = false;                   // this document's pieces could not be kept
  bool memoryShort_ = false;                // memory for a line was refused
  std::optional<OutputWrite> signalGuard_;  // held while the line goes out directly
};

// Forms the line of each input on the engine's workers.
class LineBatchFormer final : public batch::Former<FormedLine> {
 public:
  LineBatchFormer(std::shared_ptr<LineFormer> former, std::size_t directLineBytes, int outputFd,
                  unsigned jobs)
      : former_(std::move(former)),
        directLineBytes_(directLineBytes),
        output_(outputFd),
        reserves_(std::max(1u, jobs)) {
    formFailures_.reserve(kMaxFormFailures);
  }

  // Whether the memory kept for the first worker's out-of-memory line (or the calling
  // thread's, without workers) could be had.
  bool allocateFirstReserve() { return reserves_.front().allocate(); }

  FormedLine form(batch::Input input, batch::Worker& worker) override {
    // The calling thread forms lines only when no worker runs: it takes the first worker's.
    Reserve& reserve = reserves_[worker.number() < reserves_.size() ? worker.number() : 0];
    if (!reserve.errorLine) reserve.allocate();
    LineSink sink(directLineBytes_, output_, worker, reserve);
    bool formed = false;
    bool isError = false;
    try {
      const Result<DocumentKind> kind = former_->formLine(input, sink, worker);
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
        formed = former_->formOutOfMemoryLine(input, sink).ok();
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

  Output& output() { return output_; }

  // The notes, once the threads are done with them.
  std::vector<std::string> takeFailures() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> failures = std::move(formFailures_);
    if (droppedFailures_ > 0) {
      try {
        failures.push_back("no line could be formed for want of memory, " +
                           std::to_string(droppedFailures_) + " times");
      } catch (const std::bad_alloc&) {
      }
    }
    return failures;
  }

 private:
  // Keeps a note on an input whose own line could not be formed; never fails.
  void noteFailure(const batch::Input& input, std::string_view why) {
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

  std::shared_ptr<LineFormer> former_;
  std::size_t directLineBytes_;
  Output output_;
  std::vector<Reserve> reserves_;  // one per worker
  std::mutex mutex_;
  std::vector<std::string> formFailures_;  // capacity reserved up front
  std::size_t droppedFailures_ = 0;
};

// Writes the lines taken, one write for several, a line of a write's size or more alone.
bool writeTaken(Output& output, std::vector<FormedLine>& lines, std::string& batch,
                std::size_t writeBytes) {
  const OutputWrite signalGuard;
  bool written = true;
  for (const FormedLine& formed : lines) {
    const std::string& line = formed.line;
    if (line.size() >= writeBytes || batch.size() + line.size() > batch.capacity()) {
      // Written alone rather than copied, as is a line that the batch has no room for.
      written = (batch.empty() || output.write(batch)) && output.write(line);
      batch.clear();
    } else {
      batch.append(line);
    }
    if (!written) break;
  }
  if (written && !batch.empty()) written = output.write(batch);
  batch.clear();
  lines.clear();
  return written;
}

// The calling thread's side: pulls the lines in order and writes them, several at a time.
class LineWriter {
 public:
  LineWriter(const LineWriterSettings& settings, batch::Batch<FormedLine>& lines, Output& output,
             LineCounts& counts, LineSummary& summary)
      : settings_(settings), lines_(lines), output_(output), counts_(counts), summary_(summary) {
    try {
      // Made up front, so that gathering lines needs no memory while the scan runs.
      buffer_.reserve(settings.writeBytes);
      taken_.reserve(kMaxBatchLines * 4);
    } catch (const std::bad_alloc&) {
    }
  }

  // Writes every line; the last answer of the engine (kEnd, or kStopped after a failed write).
  batch::Pull run() {
    for (;;) {
      std::optional<FormedLine> line;
      batch::Pull pull = lines_.next(line, batch::Wait::kBlock,
                                     std::chrono::steady_clock::now() + kReaderCheckPeriod);
      if (pull == batch::Pull::kTimedOut) {
        if (!output_.readerGone()) continue;
        lines_.engine().stop();
        return batch::Pull::kStopped;
      }
      pull = gather(pull, line);
      const bool written =
          taken_.empty() || writeTaken(output_, taken_, buffer_, settings_.writeBytes);
      taken_.clear();
      if (const std::size_t charge = std::exchange(charge_, 0); charge != 0) {
        lines_.engine().uncharge(charge);
      }
      if (!written || output_.error() != 0) {
        lines_.engine().stop();
        return batch::Pull::kStopped;
      }
      if (pull == batch::Pull::kEnd || pull == batch::Pull::kStopped) return pull;
    }
  }

 private:
  // Takes the line pulled and those ready after it, up to a write's worth.
  batch::Pull gather(batch::Pull pull, std::optional<FormedLine>& line) {
    std::size_t takenBytes = 0;
    while (pull == batch::Pull::kOutcome) {
      ++summary_.lines;
      if (line) takenBytes += take(std::move(*line));
      counts_.written.store(summary_.lines, std::memory_order_relaxed);
      counts_.errorLines.store(summary_.errorLines, std::memory_order_relaxed);
      if (takenBytes >= settings_.writeBytes || output_.error() != 0) break;
      line.reset();
      pull = lines_.next(line, batch::Wait::kReadyOnly);
    }
    return pull;
  }

  // Counts the line and keeps it for the next write; the bytes kept.
  std::size_t take(FormedLine line) {
    if (line.isError) ++summary_.errorLines;
    if (line.line.empty()) return 0;  // written directly, or no line at all
    charge_ += line.charge;
    const std::size_t bytes = line.line.size();
    try {
      taken_.push_back(std::move(line));
    } catch (const std::bad_alloc&) {
      // taken_ could not grow: what it holds goes out first, then this line alone
      if (writeTaken(output_, taken_, buffer_, settings_.writeBytes)) {
        const OutputWrite signalGuard;
        output_.write(line.line);
      }
      return 0;
    }
    return bytes;
  }

  const LineWriterSettings& settings_;
  batch::Batch<FormedLine>& lines_;
  Output& output_;
  LineCounts& counts_;
  LineSummary& summary_;
  std::string buffer_;
  std::vector<FormedLine> taken_;
  std::size_t charge_ = 0;  // of the lines taken
};

}  // namespace

LineSummary writeLines(const LineWriterSettings& settings, batch::Sources sources,
                       std::shared_ptr<LineFormer> former, LineCounts& counts) {
  LineSummary summary;
  batch::EngineSettings engineSettings = settings.engine;
  engineSettings.jobs = std::max(1u, engineSettings.jobs);
  const std::size_t window =
      std::max<std::size_t>(1, std::size_t{engineSettings.jobs} * engineSettings.windowPerWorker);
  engineSettings.gatherOutcomes = std::clamp<std::size_t>(window / 2, 1, kMaxBatchLines);
  engineSettings.gatherPatience = kWriterPatience;
  engineSettings.listingProgress = counts.listing;

  std::shared_ptr<LineBatchFormer> lineFormer;
  try {
    lineFormer = std::make_shared<LineBatchFormer>(std::move(former), settings.directLineBytes,
                                                   settings.outputFd, engineSettings.jobs);
  } catch (const std::bad_alloc&) {
  }
  if (!lineFormer || !lineFormer->allocateFirstReserve()) {
    summary.startFailed = true;
    return summary;
  }
  auto started = batch::Batch<FormedLine>::start(engineSettings, std::move(sources), lineFormer);
  if (!started) {
    summary.startFailed = true;
    return summary;
  }
  Output& output = lineFormer->output();
  const batch::Pull last = LineWriter(settings, **started, output, counts, summary).run();
  summary.outputError = output.error();
  if (last == batch::Pull::kEnd) summary.listing = (*started)->engine().listingEnd();
  started->reset();  // ends the batch: every thread done, or let go after a failed output
  summary.formFailures = lineFormer->takeFailures();
  return summary;
}

}  // namespace pkgpeek::scan
