// pkgpeek-scan's lines on the ordered engine (batch/engine.h): inputs in, one line per input
// out, in input order.
//
// The engine's workers form the lines; the calling thread pulls them in input order and
// writes them, several lines per write, each line whole. A line is encoded straight into a
// buffer charged to the engine's budget until the line is written. A line of
// directLineBytes or more is not held whole: its worker waits for its turn (every earlier
// line written) and writes it straight to the output, piece by piece as the document is
// encoded.
//
// Every input gets its line. When the memory for a line cannot be had, the worker writes the
// document that the line former gives for that failure instead, in its turn, from memory
// kept for it (a buffer for a small error line, and a reserve given back to the system
// first); standard error may get a note (formFailures).
//
// When a write fails, the batch stops at once; the failure's errno is in the summary.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "batch/engine.h"
#include "document/package_document.h"
#include "json/json_writer.h"
#include "pkgpeek/result.h"

namespace pkgpeek::scan {

// Writes the line of one input, its line feed included, into the sink; called on the
// engine's worker threads, several at once. A failure must leave the sink without a piece.
// Memory that a package's sizes decide is taken through the worker, which charges it to the
// budget.
class LineFormer {
 public:
  virtual ~LineFormer() = default;
  virtual Result<DocumentKind> formLine(const batch::Input& input, JsonSink& sink,
                                        batch::Worker& worker) = 0;
  // The line of an input whose own line could not be formed for want of memory: small, and
  // made with as little memory as can be.
  virtual Result<DocumentKind> formOutOfMemoryLine(const batch::Input& input, JsonSink& sink) = 0;
};

struct LineWriterSettings {
  batch::EngineSettings engine;
  std::size_t directLineBytes = kJsonPieceSize;
  std::size_t writeBytes = std::size_t{1} << 18;  // lines are gathered up to this for one write
  int outputFd = 1;
};

// What the progress display reads while the lines are written.
struct LineCounts {
  std::shared_ptr<batch::ListingProgress> listing = std::make_shared<batch::ListingProgress>();
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> errorLines{0};
};

struct LineSummary {
  std::uint64_t lines = 0;       // written whole
  std::uint64_t errorLines = 0;  // of those, error documents
  int outputError = 0;           // errno of the failed write; 0 when every write succeeded
  // Notes on inputs whose own line could not be formed ("<path>: <why>"), the first few.
  std::vector<std::string> formFailures;
  batch::ListingEnd listing;
  bool startFailed = false;  // the memory for the window could not be had
};

// Lists the sources, forms and writes every line; returns when every line is out or the
// output has failed.
// The former is shared with the engine's threads, which may outlive the call after a failed
// output.
LineSummary writeLines(const LineWriterSettings& settings, batch::Sources sources,
                       std::shared_ptr<LineFormer> former, LineCounts& counts);

}  // namespace pkgpeek::scan
