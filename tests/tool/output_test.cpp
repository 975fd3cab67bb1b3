// Writing output: every byte arrives even when the descriptor takes fewer bytes per write
// than asked, or none at all for a while (a full non-blocking pipe).
#include "tool/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

TEST(Output, FullNonBlockingPipeGetsEveryByte) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);  // a small pipe: each write takes at most this much
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  const std::string sent = patterned(1 << 20);

  std::string received;
  std::thread reader([&] {
    char buffer[1000];  // slower than the writer, so it meets a full pipe again and again
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  EXPECT_TRUE(pkgpeek::writeAll(fds[1], sent));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

TEST(Output, RealErrorStopsTheWrite) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  EXPECT_FALSE(pkgpeek::writeAll(fds[1], "closed"));  // EBADF
  close(fds[0]);
  EXPECT_TRUE(pkgpeek::writeAll(fds[0], ""));  // nothing to write makes no request
}

}  // namespace
