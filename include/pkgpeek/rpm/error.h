// Why a package could not be opened.
#pragma once

#include <string>

#include "pkgpeek/export.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpm {

enum class ErrorKind {
  // A system call on the package file failed: taking the status of its path, opening it or
  // reading it. systemError is the call's errno.
  kSystem,
  // Memory for the next part of the package could not be had. systemError is ENOMEM.
  kOutOfMemory,
  // The data ended before a part was complete: an empty file, a short lead, header record,
  // index, store or padding.
  kTruncated,
  // A part is not what the format allows: a magic number, the lead's major version, an
  // offset, a data type, or values that run past the end of their store.
  kMalformed,
  // A header structure declares a store or an index larger than 32 MiB.
  kLimitExceeded,
  // A Reader that refuses files that are not regular found a named pipe, a device or a
  // directory where the package should be. systemError is 0.
  kNotRegularFile,
};

// The failure of an open: its kind and the exact text that the tool reports, for example
// "read p.rpm: input/output error", "EOF (v3.0)" or "int32 value for index 3 is out of range
// (v4.0)". Failures inside a header structure end in the lead's version, " (vM.m)".
struct Error {
  ErrorKind kind = ErrorKind::kMalformed;
  // The errno behind a kSystem or kOutOfMemory failure, 0 for the other kinds.
  int systemError = 0;
  std::string text;
};

}  // namespace rpm
}  // namespace v0
}  // namespace pkgpeek
