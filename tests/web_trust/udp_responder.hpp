#pragma once
// A UDP responder for the LAN discovery tests: bound to an address and port,
// it logs every datagram it receives and answers each with a fixed list of
// datagrams (each after its own delay) sent back to the sender.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::web_trust_tests {

struct UdpAnswer {
  std::string bytes;
  std::chrono::milliseconds delay{0};  // waited before this answer is sent
};

class UdpResponder {
 public:
  /// Throws std::runtime_error when the address cannot be bound.
  UdpResponder(const std::string& address, std::uint16_t port, std::vector<UdpAnswer> answers);
  ~UdpResponder();
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// The datagrams received so far, as bytes.
  [[nodiscard]] std::vector<std::string> probes() const;

 private:
  void run();
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<UdpAnswer> answers_;
  mutable std::mutex mu_;
  std::vector<std::string> probes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vorn::web_trust_tests
