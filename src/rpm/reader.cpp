// The opens of files and of bytes in memory, and the Reader that configures them.

#include "pkgpeek/rpm/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "base/file_descriptor.h"
#include "base/system_error_text.h"
#include "rpm/byte_buffer.h"
#include "rpm/byte_source.h"
#include "rpm/package_reader.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

namespace detail {

// What a Reader's opens share: where their memory comes from, the memory to read ahead into
// (empty when none was asked for or it could not be had), and whether they refuse files that
// are not regular.
struct ReaderState {
  ReadSettings settings;
  std::unique_ptr<std::uint8_t[]> ahead;
  std::size_t aheadBytes = 0;
  bool refuseNonRegular = false;
};

}  // namespace detail

namespace {

using detail::ReaderState;

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY;

Error systemError(std::string_view operation, std::string_view path, int errorNumber) {
  return Error{ErrorKind::kSystem, errorNumber, systemErrorText(operation, path, errorNumber)};
}

Error notRegularFile(std::string_view path) {
  return Error{ErrorKind::kNotRegularFile, 0, "open " + std::string(path) + ": not a regular file"};
}

// The open, made again while signals interrupt it unless interruption ends it (-1, errno
// EINTR).
int openRetrying(int directoryFd, const char* name, int flags, Interruption* interruption) {
  for (;;) {
    const int fd = ::openat(directoryFd, name, flags);
    if (fd >= 0 || errno != EINTR) return fd;
    if (interruption != nullptr && interruption->stopsOpen()) {
      errno = EINTR;  // whatever the handlers that it ran left there
      return -1;
    }
  }
}

// Reads the package from the open file; its status gives the size of a regular file, which
// only lets large reads skip page faults. Given memory to read ahead into, a regular file is
// read through it, with fewer calls and the same outcome; should its first read deliver other
// than its status promised, the file is read again from its start one request per part, as
// without.
Result<Package, Error> readOpenFile(int fd, const struct stat& status, std::string_view path,
                                    const ReaderState& state, Interruption* interruption) {
  const bool regular = S_ISREG(status.st_mode);
  const std::uint64_t size =
      regular && status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  if (regular && state.aheadBytes != 0) {
    ReadAheadSource source(fd, size, {state.ahead.get(), state.aheadBytes});
    if (source.start()) return readPackage(source, path, state.settings);
    if (::lseek(fd, 0, SEEK_SET) != 0) return systemError("read", path, errno);
  }
  FileDescriptorSource source(fd, size);
  return readPackage(source, path, state.settings, interruption);
}

// Every open of a file: the status of the entry (following symbolic links), its open, then its
// reads. A Reader that refuses files that are not regular opens without waiting (a named pipe
// without a writer would hold a plain open) and checks the open file, which may have been
// replaced since its status was taken; whatever the open fails with is reported first, as
// without the refusal. interruption, when given, may end the waits of the open and the reads.
Result<Package, Error> openFile(int directoryFd, std::string_view entry, std::string_view path,
                                const ReaderState& state, Interruption* interruption = nullptr) {
  const std::string entryText(entry);
  // The system cannot take a name with a NUL byte in it.
  if (entryText.find('\0') != std::string::npos) return systemError("stat", path, EINVAL);
  struct stat status;
  if (::fstatat(directoryFd, entryText.c_str(), &status, 0) != 0) {
    return systemError("stat", path, errno);
  }
  const int flags = state.refuseNonRegular ? kOpenFlags | O_NONBLOCK : kOpenFlags;
  const int fd = openRetrying(directoryFd, entryText.c_str(), flags, interruption);
  if (fd < 0) return systemError("open", path, errno);
  const FileDescriptor closer(fd);
  if (state.refuseNonRegular) {
    if (::fstat(fd, &status) != 0) return systemError("stat", path, errno);
    if (!S_ISREG(status.st_mode)) return notRegularFile(path);
    // The reads are to be plain ones, whatever the file system makes of the flag. Of the flags
    // that F_SETFL can change, the open set O_NONBLOCK alone: clearing them all clears it,
    // with no call to read them first.
    if (::fcntl(fd, F_SETFL, 0) != 0) return systemError("open", path, errno);
  }
  return readOpenFile(fd, status, path, state, interruption);
}

Result<Package, Error> openBytes(std::span<const std::uint8_t> bytes, std::string_view name,
                                 const ReaderState& state) {
  MemorySpanSource source(bytes);
  return readPackage(source, name, state.settings);
}

Result<Package, Error> openBlob(std::span<const std::uint8_t> blob, std::string_view name,
                                const ReaderState& state) {
  MemorySpanSource source(blob);
  return readHeaderBlob(source, name, state.settings);
}

// The state of openPackage: no gate, no keeping, a request per part.
const ReaderState& plainState() {
  static const ReaderState state;
  return state;
}

}  // namespace

Result<Package, Error> openPackage(std::string_view path) {
  return openFile(AT_FDCWD, path, path, plainState());
}

Result<Package, Error> openPackage(std::span<const std::uint8_t> bytes, std::string_view name) {
  return openBytes(bytes, name, plainState());
}

Result<Package, Error> openHeader(std::span<const std::uint8_t> blob, std::string_view name) {
  return openBlob(blob, name, plainState());
}

Reader::Reader(const ReaderOptions& options) : state_(new (std::nothrow) ReaderState) {
  // Without memory for its state, the Reader opens as openPackage does.
  if (!state_) return;
  state_->settings.gate = options.gate;
  state_->refuseNonRegular = options.refuseNonRegular;
  if (options.keepFreedBytes != 0) {
    // Without memory for the keeper, nothing is kept.
    state_->settings.keeper =
        KeeperReference::adopt(new (std::nothrow) BufferKeeper(options.keepFreedBytes));
  }
  if (options.readAheadBytes != 0) {
    state_->ahead.reset(new (std::nothrow) std::uint8_t[options.readAheadBytes]);
    if (state_->ahead) state_->aheadBytes = options.readAheadBytes;
  }
}

Reader::Reader(Reader&& other) noexcept = default;
Reader& Reader::operator=(Reader&& other) noexcept = default;
Reader::~Reader() = default;

Result<Package, Error> Reader::open(std::string_view path) {
  return openFile(AT_FDCWD, path, path, state_ ? *state_ : plainState());
}

Result<Package, Error> Reader::open(std::string_view path, Interruption& interruption) {
  return openFile(AT_FDCWD, path, path, state_ ? *state_ : plainState(), &interruption);
}

Result<Package, Error> Reader::openAt(int directoryFd, std::string_view entry,
                                      std::string_view shownAs) {
  return openFile(directoryFd, entry, shownAs, state_ ? *state_ : plainState());
}

Result<Package, Error> Reader::open(std::span<const std::uint8_t> bytes, std::string_view shownAs) {
  return openBytes(bytes, shownAs, state_ ? *state_ : plainState());
}

Result<Package, Error> Reader::openHeader(std::span<const std::uint8_t> blob,
                                          std::string_view shownAs) {
  return openBlob(blob, shownAs, state_ ? *state_ : plainState());
}

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
