// Writing the tool's output to a file descriptor.
//
// All bytes are written, or a real error stops the writing: the normal case is one write(2),
// and a short write, an interrupted write or a full non-blocking descriptor (EAGAIN, waited out
// with poll) only make it go on. Nothing is buffered and no stream library is involved.
#pragma once

#include <string_view>
#include <utility>

#include "base/system_error_text.h"
#include "json/json_writer.h"
#include "pkgpeek/result.h"

namespace pkgpeek {

// Fails when a write fails with an error other than EINTR or EAGAIN.
Result<void, SystemError> writeAll(int fd, std::string_view bytes);

// Writes each piece with writeAll; the first failed write stops the output, and its failure
// is kept.
class FileDescriptorSink final : public JsonSink {
 public:
  explicit FileDescriptorSink(int fd) : fd_(fd) {}
  bool take(std::string_view piece) override {
    Result<void, SystemError> written = writeAll(fd_, piece);
    if (written) return true;
    failure_ = std::move(written).error();
    return false;
  }
  // The failure of the write that stopped the output; number 0 while none has failed.
  const SystemError& failure() const { return failure_; }

 private:
  int fd_;
  SystemError failure_;
};

// What a write into a pipe without a reader does.
enum class BrokenPipe {
  kEndsProcess,  // the broken-pipe signal's default action (reset from ignored, and unblocked)
  kFails,        // the write fails with EPIPE, which the caller tells from other failures
};

// Sets the signals that decide how a failed write ends, whatever the parent left: a broken
// pipe as asked; a write beyond the file-size limit only fails (EFBIG), since that signal is
// ignored.
void setOutputSignals(BrokenPipe brokenPipe = BrokenPipe::kEndsProcess);

}  // namespace pkgpeek
