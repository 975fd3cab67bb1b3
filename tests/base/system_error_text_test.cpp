// Reason texts of failed system calls: the listed numbers in our own wording, others in the
// C library's description brought to the same form, "errno N" where there is none.
#include "base/system_error_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <string>

namespace {

TEST(SystemError, ReasonTexts) {
  const struct {
    int number;
    const char* text;
  } cases[] = {
      {EPERM, "operation not permitted"},
      {ENOENT, "no such file or directory"},
      {EIO, "input/output error"},
      {ENXIO, "no such device or address"},
      {ENOMEM, "cannot allocate memory"},
      {EACCES, "permission denied"},
      {ENODEV, "no such device"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {EINVAL, "invalid argument"},
      {ENFILE, "too many open files in system"},
      {EMFILE, "too many open files"},
      {ENAMETOOLONG, "file name too long"},
      {ELOOP, "too many levels of symbolic links"},
      {EOVERFLOW, "value too large for defined data type"},
      // Not listed: the system's description, first letter lower-cased.
      {EBADFD, "file descriptor in bad state"},
      {ENOTCONN, "transport endpoint is not connected"},
      // No description at all.
      {4000, "errno 4000"},
      {-1, "errno -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(pkgpeek::reasonText(c.number), c.text);
  }
  EXPECT_EQ(pkgpeek::systemErrorText("read", "/dev/net/tun", EBADFD),
            "read /dev/net/tun: file descriptor in bad state");
}

// Our own wording is the C library's English one in our form: every listed text, compared
// with the description glibc gives when the locale plays no part.
TEST(SystemError, OwnWordingIsTheCLibrarysInOurForm) {
  for (const auto& reason : pkgpeek::system_error_detail::kReasons) {
    const char* description = pkgpeek::system_error_detail::systemDescription(reason.number);
    if (description == nullptr) GTEST_SKIP() << "the C library describes no errno numbers";
    std::string expected(description);
    expected[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(expected[0])));
    SCOPED_TRACE(reason.text);
    EXPECT_EQ(pkgpeek::reasonText(reason.number), expected);
  }
}

}  // namespace
