#pragma once
// A WebSocket client over libsoup, driven on the "vorn-net" thread.
//
//   auto ws = co_await vorn::net::connect_websocket(url, tls_config, {});
//   if (!ws) return log(ws.error().text);
//   for (;;) {
//     auto m = co_await ws->recv();
//     if (m.kind == vorn::net::WsMessage::Kind::Text) handle(m.data);
//     else if (m.kind != vorn::net::WsMessage::Kind::Binary) break;   // Closed or Error
//   }
//   co_await ws->close();
//
// All GLib and libsoup work (the handshake, reading frames, closing) runs on
// the one "vorn-net" thread with its own GLib main context; what it produces
// is handed to the awaiting task through channels, so the task's worker
// never blocks. The connection uses the same connect limit as HttpClient
// (until the TCP connection is up), the TLS trust given (absent: ws:// only
// needs none; wss:// then verifies the WebPki way), HTTP/1.1, and an
// incoming message limit of `max_message_bytes` (16 MiB unless set): a larger
// message is read and handed over as Skipped, its length only, and the
// connection goes on; one larger than twice the limit is not even read and
// ends the connection with an Error followed by Closed.
//
// Thread-safety: one WebSocket is used by one task at a time (recv and close
// are not to be awaited concurrently). It may be destroyed on any thread;
// destruction closes the connection without waiting.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vorn/base/result.hpp"
#include "vorn/net/http.hpp"
#include "vorn/runtime/awaitable.hpp"
#include "vorn/tls/trust.hpp"

namespace vorn::net {

struct WsSettings {
  Duration connect_limit = std::chrono::seconds(3);
  /// Bounds the whole handshake (connect, TLS, upgrade).
  Duration handshake_deadline = std::chrono::seconds(10);
  /// TCP keep-alive on the connection's socket, set as soon as it is
  /// connected: after `idle` without traffic the kernel probes every
  /// `interval`, and after `probes` unanswered ones the connection fails
  /// (an Error, then Closed). A peer that vanished without closing (power
  /// cut, pulled cable) is noticed so although nothing is sent. Absent:
  /// the system's setting (usually off).
  struct KeepAlive {
    std::chrono::seconds idle;
    std::chrono::seconds interval;
    int probes;
  };
  std::optional<KeepAlive> keepalive;
  /// The largest incoming message handed over whole.
  std::uint64_t max_message_bytes = std::uint64_t{16} << 20;
};

struct WsMessage {
  enum class Kind {
    Text,    // data: the message (UTF-8 as sent)
    Binary,  // data: the bytes
    Closed,  // the connection is closed; close_code / data: code and reason
    Error,   // a read or protocol error (data: its text); Closed follows
    Skipped,  // a message over the limit, dropped: `length` says its size
  };
  Kind kind = Kind::Closed;
  std::string data;
  std::uint16_t close_code = 0;
  std::uint64_t length = 0;  // Skipped only
};

class WebSocket {
 public:
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  /// The next message in arrival order; after the close, Closed every time.
  [[nodiscard]] rt::Awaitable<WsMessage> recv();
  /// The next message when one has arrived already (as recv would give it),
  /// without waiting; nullopt when none has.
  [[nodiscard]] std::optional<WsMessage> try_recv();
  /// Starts the closing handshake and resumes once the connection is closed
  /// (or at once when it already is). Messages still queued stay readable.
  [[nodiscard]] rt::Awaitable<void> close(std::uint16_t code = 1000, std::string reason = {});

  /// The URL this socket was opened to.
  [[nodiscard]] const std::string& url() const;

  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

/// Opens a WebSocket to `url` (ws:// or wss://) with no extra headers.
/// Errors: InvalidUrl, Connect, ConnectTimeout, Timeout (handshake deadline),
/// Tls (the texts of the trust layer), Io (a refused upgrade, with the
/// status).
[[nodiscard]] rt::Awaitable<Result<WebSocket, NetError>> connect_websocket(std::string url,
                                                                           std::optional<tls::TlsConfig> tls,
                                                                           WsSettings settings = {});

}  // namespace vorn::net
