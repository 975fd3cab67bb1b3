// Writing the tool's output to a file descriptor.
//
// All bytes are written, or a real error stops the writing: the normal case is one write(2),
// and a short write, an interrupted write or a full non-blocking descriptor (EAGAIN, waited out
// with poll) only make it go on. Nothing is buffered and no stream library is involved.
#pragma once

#include <string_view>

namespace pkgpeek {

// Returns false when a write fails with an error other than EINTR or EAGAIN.
bool writeAll(int fd, std::string_view bytes);

}  // namespace pkgpeek
