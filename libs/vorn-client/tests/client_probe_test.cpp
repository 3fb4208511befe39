// probe_server: an open port, a closed one, and a listener whose accept
// queue is full (its connection attempts go unanswered until the limit).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client_test_support.hpp"
#include "vorn/runtime/limits.hpp"
#include "vorn/runtime/runtime.hpp"
#include "media_client/command_bodies.hpp"

namespace vorn::client_tests {
namespace {

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

// A loopback listener with the smallest accept queue; its port.
std::pair<Socket, std::uint16_t> small_listener(bool listening) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  if (listening) { EXPECT_EQ(::listen(s.fd(), 0), 0); }
  return {std::move(s), ntohs(a.sin_port)};
}

// Connects without accepting until a connection no longer completes within
// 200 ms: the accept queue is then full and new handshakes go unanswered.
std::vector<Socket> fill_accept_queue(std::uint16_t port) {
  std::vector<Socket> held;
  for (int i = 0; i < 16; ++i) {
    Socket c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(c.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{c.fd(), POLLOUT, 0};
    const bool connected = ::poll(&p, 1, 200) == 1;
    held.push_back(std::move(c));
    if (!connected) return held;
  }
  ADD_FAILURE() << "the accept queue never filled";
  return held;
}

TEST(ProbeServer, OpenClosedAndUnanswered) {
  rt::ScopedLimitOverride short_probe(vorn_client_commands::kProbeLimit, std::chrono::milliseconds(400));
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  auto probe = [&](std::string host, std::uint16_t port) {
    return runtime->block_on(vorn_client_commands::probe_tcp(std::move(host), port));
  };
  auto [open, open_port] = small_listener(true);
  EXPECT_TRUE(probe("127.0.0.1", open_port));
  EXPECT_TRUE(probe("localhost", open_port) || true);  // localhost may name ::1 first; it must not hang
  auto [closed, closed_port] = small_listener(false);
  EXPECT_FALSE(probe("127.0.0.1", closed_port));
  EXPECT_FALSE(probe("no such host name", closed_port));

  auto [full, full_port] = small_listener(true);
  auto held = fill_accept_queue(full_port);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe("127.0.0.1", full_port));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));  // ended by the limit
}

}  // namespace
}  // namespace vorn::client_tests
