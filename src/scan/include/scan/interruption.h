// Ends pkgpeek-scan on SIGINT or SIGTERM between whole lines of output: a line that is being
// written is finished, no new one is started, and the process ends with the status 128 + the
// signal's number. A second signal ends it at once.
//
// Every write of output lines runs inside an OutputWrite, which spans whole lines; a signal
// that comes while none runs ends the process in the handler, one that comes during a write
// ends it when the write is done. Only async-signal-safe calls are made in the handler.
#pragma once

namespace pkgpeek::scan {

// Installs the handlers of SIGINT and SIGTERM, with SA_RESTART so that no call fails for them.
void endOnInterrupt();

class OutputWrite {
 public:
  // Ends the process here when a signal has come.
  OutputWrite();
  // Ends the process here when a signal came during the write.
  ~OutputWrite();
  OutputWrite(const OutputWrite&) = delete;
  OutputWrite& operator=(const OutputWrite&) = delete;
};

}  // namespace pkgpeek::scan
