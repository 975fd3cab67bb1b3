/*
 * Reads a descriptor with one POSIX read per call.
 */
#include "package_reader/byte_source.h"

#include <unistd.h>

#include <cerrno>

namespace package_reader {

ReadOutcome FileDescriptorSource::read(std::uint8_t* buffer, std::size_t size) {
  const ssize_t got = ::read(fd_, buffer, size);
  // An interrupted read is not retried here: the caller gets EINTR.
  if (got < 0) return {0, errno};
  return {static_cast<std::size_t>(got), 0};
}

}  // namespace package_reader
