// A file descriptor owned by one scope: closed when it ends, whichever way. A failed close is
// of no consequence to a reader, so it is not reported.
#pragma once

#include <unistd.h>

namespace pkgpeek {

class FileDescriptor {
 public:
  // fd may be negative: then there is nothing to close.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace pkgpeek
