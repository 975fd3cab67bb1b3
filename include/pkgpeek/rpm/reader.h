// A Reader: the state that many opens in one thread share, configured once.
//
// openPackage(path) is the simple entry point. A program that opens many packages, one after
// another in each of several threads, gives each thread a Reader instead: its options say
// whether the package buffers come out of a memory budget shared by the threads (a
// MemoryGate), how many bytes it reads ahead in one request (fewer system calls for most
// packages), how many bytes of freed large buffers it keeps for the next open (memory whose
// pages are backed already), and whether a file that is not regular is refused without
// waiting for it, as a walk over directories must.
//
//   pkgpeek::rpm::Reader reader({.readAheadBytes = pkgpeek::rpm::kDefaultReadAheadBytes});
//   for (const std::string& path : paths) {
//     auto package = reader.open(path);
//     ...
//   }
//
// Every open takes the same steps in the same order, the order of openPackage(path): the
// status of the path (following symbolic links), then the open, read-only, then the reads.
// Its outcome, kind, errno and text are openPackage's for the same file, whatever the options,
// with two exceptions that the options ask for: a refusal by the gate is a kOutOfMemory
// failure, and with refuseNonRegular a file that is not regular is a kNotRegularFile failure.
// An open given an Interruption may also end, at a signal, with the failure EINTR.
//
// A Reader is used by one thread at a time. The Packages it makes are independent of it: they
// may move to other threads and outlive it; a large buffer that such a Package frees goes back
// to its Reader's keeping, if that still exists and has room, whatever thread frees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "pkgpeek/export.h"
#include "pkgpeek/result.h"
#include "pkgpeek/rpm/error.h"
#include "pkgpeek/rpm/package.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

// Holds the memory of many opens under one budget, for a program that opens packages in
// several threads at once. An open whose Reader has a gate asks it for each buffer that the
// file's sizes decide (the index and the store of each header structure) before allocating
// it, and gives every byte granted back once the Package it made, or the failed open, is gone
// and its buffers are freed. acquire may wait until the bytes can be had; false refuses them,
// and the open fails as out of memory. Calls come from the thread that opens and from the one
// that destroys the Package, so an implementation shared by threads must be thread-safe.
class PKGPEEK_RPM_EXPORT MemoryGate {
 public:
  virtual ~MemoryGate() = default;
  virtual bool acquire(std::size_t bytes) = 0;
  virtual void release(std::size_t bytes) = 0;
};

// Bytes to read ahead that hold the lead and both header structures of most packages (all
// but 9 % of the test corpus), so that a regular file takes one read request; a larger header
// reads its remainder straight into its own buffers. Not more: every package with a payload
// fills the whole read-ahead, so 64 KiB copied 48 KiB more per package (0.10 s against
// 0.07 s of CPU for 6,000 packages of one file each).
inline constexpr std::size_t kDefaultReadAheadBytes = std::size_t{16} << 10;

// Lets a program's signal handlers end an open that waits: for the writer of a named pipe in
// its open(2), or for the bytes of a silent writer in a read. Asked in the opening thread after
// each such call that a signal interrupted (EINTR) and that the open would make again: true
// ends the open with that call's kSystem failure, errno EINTR ("open <path>: interrupted
// system call"); false makes the call again, as an open without one always does. For programs
// whose signal handlers only note the signal (Python's), to act on it here. The reads of a
// regular file through readAheadBytes are not waits, and do not ask.
class PKGPEEK_RPM_EXPORT Interruption {
 public:
  virtual ~Interruption() = default;
  virtual bool stopsOpen() = 0;
};

struct ReaderOptions {
  // Asked for every buffer that a file's sizes decide; must outlive the Reader and every
  // Package it makes. nullptr: buffers are simply allocated.
  MemoryGate* gate = nullptr;
  // A regular file is read with one read into this many bytes of the Reader's, and one more
  // for each part that runs past them (read straight into the Package's buffer), instead of
  // one request per part. A named pipe or a device, or a regular file whose first read
  // delivers other than its size (it changed size, or its file system returns short reads),
  // is read one request per part from its start. 0 reads every part with its own request.
  std::size_t readAheadBytes = 0;
  // The largest buffer (of 256 KiB and more) that the Reader keeps when a Package or a failed
  // open frees it, to hand out again to an open that needs as much: a thread that opens
  // packages with headers of megabytes one after another then reads into memory backed
  // already, instead of having fresh pages mapped and faulted in, which costs more than the
  // read. It keeps the larger of the last two freed, outside any gate, until the Reader is
  // gone. 0 keeps nothing.
  std::size_t keepFreedBytes = 0;
  // Whether a file that is not regular (a named pipe, a device, a directory) is refused, as a
  // kNotRegularFile failure "open <path>: not a regular file", without waiting for it: a
  // named pipe without a writer would hold the open, and a file replaced by one between the
  // status and the open is refused too. For walks over directories that nobody watches.
  bool refuseNonRegular = false;
};

namespace detail {
struct ReaderState;
}  // namespace detail

class PKGPEEK_RPM_EXPORT Reader {
 public:
  // A Reader whose memory to read ahead cannot be had reads one request per part.
  explicit Reader(const ReaderOptions& options = {});
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  ~Reader();

  // Opens the package file at path. The file is closed before the call returns. Failures of
  // the system calls are kSystem errors whose text reads "stat <path>: <reason>",
  // "open <path>: <reason>" or "read <path>: <reason>", the path as given and the reason a
  // lower-case description of the errno ("no such file or directory"). Without
  // refuseNonRegular, any file that can be opened for reading may be named: a named pipe, a
  // device, standard input as /dev/stdin; a read that returns fewer bytes than a part needs is
  // a short read.
  Result<Package, Error> open(std::string_view path);
  // The same open, which asks interruption whether a signal that interrupts its open(2) or a
  // read ends it.
  Result<Package, Error> open(std::string_view path, Interruption& interruption);

  // Opens the file `entry` relative to the directory open at directoryFd (AT_FDCWD: the
  // working directory), for walks that must not build paths longer than the system takes;
  // shownAs stands for the file in the texts, as path does in open(path).
  Result<Package, Error> openAt(int directoryFd, std::string_view entry, std::string_view shownAs);

  // Opens a package from bytes already in memory, with the same checks and texts as a regular
  // file of these bytes. The bytes are copied: the Package does not refer to them afterwards.
  // shownAs stands for the bytes in texts that name a file ("read <shownAs>: cannot allocate
  // memory").
  Result<Package, Error> open(std::span<const std::uint8_t> bytes, std::string_view shownAs);

  // Opens a header blob from memory, as openHeader does (pkgpeek/rpm/package.h), with this
  // Reader's gate and keeping.
  Result<Package, Error> openHeader(std::span<const std::uint8_t> blob, std::string_view shownAs);

 private:
  std::unique_ptr<detail::ReaderState> state_;
};

// How many bytes at the start of a package file an open reads, told from its first bytes: the
// lead, both header records, and from these the indexes, the stores and the padding after
// each store. A range request for exactly these bytes, or a stream cut once they are in,
// gives the open the same Package or the same failure as the whole file.
struct HeaderExtent {
  // known: the open reads no byte at or past `bytes`; where it stops at a fault of the lead or
  // a header record (a magic number, the lead's version, an index or a store beyond the
  // limits), the extent ends with that part. Otherwise the prefix ends before a part that
  // decides the rest, and at least `bytes` bytes are needed to tell more.
  std::uint64_t bytes = 0;
  bool known = false;
};

// Reads only the prefix; any prefix, of any length, is safe to give.
PKGPEEK_RPM_EXPORT HeaderExtent headerExtent(std::span<const std::uint8_t> prefix);

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
