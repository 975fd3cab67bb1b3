// Texts for failed system calls, one wording for the whole project: the reader's texts for
// the package file, the walk's for directories, pkgpeek-scan's messages.
//
// A failure reads "<operation> <path>: <reason>", the path exactly as the caller gave it and
// the reason a description of the errno beginning with a lower-case letter, without a full
// stop: our own wording for the numbers that opening a file commonly meets, the C library's
// for the others, and "errno N" for a number that the C library cannot describe either.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace pkgpeek {

namespace system_error_detail {

struct Reason {
  int number;
  const char* text;
};

// Our own wording, so that texts do not depend on the C library or the locale.
constexpr Reason kReasons[] = {
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {ENXIO, "no such device or address"},
    {EBADF, "bad file descriptor"},
    {EAGAIN, "resource temporarily unavailable"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EFAULT, "bad address"},
    {EBUSY, "device or resource busy"},
    {ENODEV, "no such device"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {EINVAL, "invalid argument"},
    {ENFILE, "too many open files in system"},
    {EMFILE, "too many open files"},
    {ETXTBSY, "text file busy"},
    {EFBIG, "file too large"},
    {ESPIPE, "illegal seek"},
    {EROFS, "read-only file system"},
    {ENAMETOOLONG, "file name too long"},
    {ELOOP, "too many levels of symbolic links"},
    {EOVERFLOW, "value too large for defined data type"},
    {ESTALE, "stale file handle"},
    {ETIMEDOUT, "connection timed out"},
    {ECONNRESET, "connection reset by peer"},
    {EOPNOTSUPP, "operation not supported"},
};

// The C library's own description of any other number, untranslated; null for a number it
// does not describe.
inline const char* systemDescription(int errorNumber) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  return ::strerrordesc_np(errorNumber);
#else
  static_cast<void>(errorNumber);
  return nullptr;
#endif
}

}  // namespace system_error_detail

// The reason alone: "no such file or directory".
inline std::string reasonText(int errorNumber) {
  for (const system_error_detail::Reason& reason : system_error_detail::kReasons) {
    if (reason.number == errorNumber) return reason.text;
  }
  const char* description = system_error_detail::systemDescription(errorNumber);
  if (description == nullptr || *description == '\0') {
    return "errno " + std::to_string(errorNumber);
  }
  // In the form of the texts above: a lower-case first letter, no full stop.
  std::string text(description);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  if (text.back() == '.') text.pop_back();
  return text;
}

// A system call that failed: its errno, and the reason's text.
struct SystemError {
  int number = 0;
  std::string text;
  static SystemError of(int errorNumber) { return {errorNumber, reasonText(errorNumber)}; }
};

// "<operation> <path>: <reason>", operation being "stat", "open" or "read".
inline std::string systemErrorText(std::string_view operation, std::string_view path,
                                   int errorNumber) {
  std::string text;
  text.reserve(operation.size() + path.size() + 32);
  text.append(operation).append(" ").append(path).append(": ").append(reasonText(errorNumber));
  return text;
}

}  // namespace pkgpeek
