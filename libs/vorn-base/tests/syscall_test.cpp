#include "vorn/base/syscall.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

namespace {

TEST(Syscall, ErrnoText) {
  EXPECT_EQ(vorn::errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(vorn::errno_text(EACCES), "Permission denied");
}

// A pipe takes far less than the text in one write: every byte still arrives,
// in order; a closed reader gives the write's errno.
TEST(Syscall, WriteAllGoesOnAfterShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string text(1 << 20, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(vorn::write_all(fds[1], text), 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, text);

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  auto old = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(vorn::write_all(fds[1], "x"), EPIPE);
  std::signal(SIGPIPE, old);
  ::close(fds[1]);
}

}  // namespace
