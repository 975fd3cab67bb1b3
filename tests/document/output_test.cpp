// Writing output: every byte arrives even when the descriptor takes fewer bytes per write
// than asked, none at all for a while (a full non-blocking pipe), or a signal interrupts the
// write.
#include "document/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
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
  const auto failed = pkgpeek::writeAll(fds[1], "closed");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().number, EBADF);
  EXPECT_EQ(failed.error().text, "bad file descriptor");
  close(fds[0]);
  EXPECT_TRUE(pkgpeek::writeAll(fds[0], ""));  // nothing to write makes no request
}

// True while the thread is blocked in the given system call.
bool blockedIn(pid_t thread, long call) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long current = -1;
  return file >> current && current == call;
}

std::atomic<int> interruptions{0};

TEST(Output, InterruptedWriteIsMadeAgain) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Fill the pipe, so that the next write blocks before it moves a byte and a signal makes
  // it fail with EINTR (the handler is installed without SA_RESTART).
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::string filled;
  for (const std::string chunk(4096, 'f'); write(fds[1], chunk.data(), chunk.size()) > 0;) {
    filled += chunk;
  }
  fcntl(fds[1], F_SETFL, 0);
  struct sigaction action {};
  action.sa_handler = [](int) { interruptions.fetch_add(1); };
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  const std::string sent = patterned(100000);
  std::atomic<pid_t> writerThread{0};
  std::atomic<bool> done{false};
  bool written = false;
  std::thread writer([&] {
    writerThread = gettid();
    written = pkgpeek::writeAll(fds[1], sent).ok();
    close(fds[1]);  // the reader below reads to the end
    done = true;
  });
  while (writerThread == 0 || !blockedIn(writerThread, SYS_write)) std::this_thread::yield();
  pthread_kill(writer.native_handle(), SIGUSR1);
  // Either the write is made again and blocks once more, or the writing gave up.
  while (!done && !(interruptions == 1 && blockedIn(writerThread, SYS_write))) {
    std::this_thread::yield();
  }
  EXPECT_EQ(interruptions, 1);

  std::string received;
  char buffer[65536];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(got));
  }
  writer.join();
  close(fds[0]);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(written);
  EXPECT_TRUE(received == filled + sent);
}

}  // namespace
