#include "udp_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vorn::web_trust_tests {

UdpResponder::UdpResponder(const std::string& address, std::uint16_t port, std::vector<UdpAnswer> answers)
    : answers_(std::move(answers)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("bind " + address + ": " + why);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { run(); });
}

UdpResponder::~UdpResponder() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::vector<std::string> UdpResponder::probes() const {
  std::lock_guard lock(mu_);
  return probes_;
}

void UdpResponder::run() {
  std::array<char, 65536> buffer{};
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    {
      std::lock_guard lock(mu_);
      probes_.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    }
    for (const auto& a : answers_) {
      if (stop_) return;
      if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
      ::sendto(fd_, a.bytes.data(), a.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

}  // namespace vorn::web_trust_tests
