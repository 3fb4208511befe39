#pragma once
// Loopback servers for the vorn-tls / vorn-net tests.
//
// SoupTestServer: a libsoup server on 127.0.0.1 on a thread of its own (own
// GLib main context), plain or HTTPS, with handlers and WebSocket handlers
// that run on that thread.
// RawHttpServer: a bare TCP server whose connections a test function serves
// byte by byte (trickling bodies, redirects without libsoup's help).
// FilledListener: a listening socket whose accept queue is full, so a new
// connection to it never completes.
// ServerHold: keeps a test server silent, its connection open, until the
// test has the client's answer.
// AlpnTlsServer: a bare GnuTLS server that offers "h2" and "http/1.1" by
// ALPN and records what the handshake settled on (and which TLS version);
// on demand it issues TLS 1.3 session tickets, as most real servers do, and
// counts the handshakes that resumed one.

#include <libsoup/soup.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::net_test {

// Holds a server's connection open until the test has the client's answer:
// a server that gives up after a fixed time races the client's own limit,
// which a loaded machine can make the later of the two. The bound only keeps
// a broken client from holding the test forever.
class ServerHold {
 public:
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

class SoupTestServer {
 public:
  using Handler = std::function<void(SoupServerMessage*)>;
  using WsHandler = std::function<void(SoupWebsocketConnection*)>;
  struct Tls {
    std::string chain_pem;  // leaf first, then any issuer
    std::string key_pem;
  };

  /// Handlers are registered before start; they run on the server thread.
  void handle(std::string path, Handler fn);
  void handle_websocket(std::string path, WsHandler fn);
  /// Starts listening on 127.0.0.1 on a free port.
  void start(std::optional<Tls> tls = std::nullopt);
  ~SoupTestServer();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:<port><path>" (https / ws / wss as asked).
  [[nodiscard]] std::string url(const std::string& scheme, const std::string& path) const;
  /// Runs fn on the server thread and waits for it.
  void run(const std::function<void()>& fn);

 private:
  std::map<std::string, Handler> handlers_;
  std::map<std::string, WsHandler> ws_handlers_;
  std::vector<SoupWebsocketConnection*> sockets_;  // server thread only
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  SoupServer* server_ = nullptr;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::mutex run_m_;  // guards the two below, and orders run()'s hand-over
  std::condition_variable run_cv_;
  const std::function<void()>* run_fn_ = nullptr;
  bool run_done_ = false;
};

class RawHttpServer {
 public:
  /// serve(fd) runs on a thread of its own for each accepted connection,
  /// after the request head has been read; it writes what it likes.
  explicit RawHttpServer(std::function<void(int fd, const std::string& head)> serve);
  ~RawHttpServer();
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path) const;
  [[nodiscard]] const std::atomic<bool>& stopping() const { return stop_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::mutex m_;
  std::vector<std::thread> workers_;
};

class FilledListener {
 public:
  FilledListener();
  ~FilledListener();
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

class AlpnTlsServer {
 public:
  /// priority: a GnuTLS priority string (say, to allow only TLS 1.1). The
  /// key need not match the certificate (a server replaying another's).
  AlpnTlsServer(const std::string& cert_pem, const std::string& key_pem,
                std::string priority = "NORMAL", bool issue_tickets = false);
  ~AlpnTlsServer();
  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// The protocol ALPN settled on in the last handshake ("" for none).
  [[nodiscard]] std::string selected_protocol() const;
  /// Handshakes that completed.
  [[nodiscard]] int handshakes() const { return handshakes_; }
  /// Handshakes that resumed a session from an earlier ticket.
  [[nodiscard]] int resumed() const { return resumed_; }
  /// Request heads read after a handshake.
  [[nodiscard]] int requests() const { return requests_; }
  /// The request heads read, in order.
  [[nodiscard]] std::vector<std::string> heads() const;

 private:
  void serve();
  std::string cert_pem_, key_pem_, priority_;
  bool issue_tickets_ = false;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> resumed_{0};
  mutable std::mutex m_;  // guards the two below
  std::string selected_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace vorn::net_test
