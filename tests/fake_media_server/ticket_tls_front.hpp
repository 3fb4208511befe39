#pragma once
// A TLS front for a plain server: it terminates TLS with its own certificate,
// issues TLS 1.3 session tickets as most real servers do (the fake server's
// own TLS issues none), and relays the bytes both ways to the plain server
// behind it. It counts the handshakes and those that resumed a ticket, so a
// test sees whether a client resumed a session there.
//
// Threads: one accepting, one per connection; every member function may be
// called from any thread. The destructor closes every connection and joins.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::fake_media_server {

class TicketTlsFront {
 public:
  /// Listens on `address` (a loopback address), port 0 (a free one); relays
  /// to `backend_port` on the same address. Throws std::runtime_error when
  /// it cannot listen.
  TicketTlsFront(std::string address, std::uint16_t backend_port, std::string cert_pem, std::string key_pem);
  ~TicketTlsFront();
  TicketTlsFront(const TicketTlsFront&) = delete;
  TicketTlsFront& operator=(const TicketTlsFront&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// Handshakes that completed, and those among them that resumed a ticket.
  [[nodiscard]] int handshakes() const { return handshakes_; }
  [[nodiscard]] int resumed() const { return resumed_; }

 private:
  void accept_loop();
  void relay(int client_fd);

  std::string address_;
  std::uint16_t backend_port_;
  std::string cert_pem_, key_pem_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<int> resumed_{0};
  void* credentials_ = nullptr;  // gnutls_certificate_credentials_t
  std::vector<unsigned char> ticket_key_;
  std::thread accept_thread_;
  std::mutex m_;  // guards workers_
  std::vector<std::thread> workers_;
};

}  // namespace vorn::fake_media_server
