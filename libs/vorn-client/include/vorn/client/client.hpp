#pragma once
// The media-server client: the process-wide VornClient, one session with a
// server (Connection over its fixed ConnectionManager), and how a session is
// reached (ConnectOptions).
//
//   VornClient client = VornClient::create();
//   client.set_runtime(runtime);                       // the discovery start does this
//   VORN_TRY(Connection c, client.new_connection("192.168.1.5", 8443, {.token = t, .tls = TlsOptions{pin}}));
//   auto r = c.manager().http_client().send(c.manager().authorized_get(c.manager().base_url() + "/api/info"));
//   client.set_connection(c);                          // c is now the current session
//
// A session's listener task starts when its manager is built and publishes
// the server's events on the manager's broadcast channel (subscribe with
// `subscribe_events`); it ends on the stop signal (`take_connection`) or
// when the last handle of the session goes (see listener.hpp).
//
// The bearer token goes only over a pinned TLS session or to a loopback host:
// new_connection refuses a token over plain HTTP or TLS accepting any
// certificate to any other host. Hosts are checked (a name, an IPv4 address,
// an IPv6 address bare or in brackets, its zone written "%25" in URLs)
// before any URL is built from them.
//
// Locks, never held together nor across a wait for the network: the
// VornClient slot lock (a read-write lock held only to read or swap a slot,
// and by the discovery start for its whole run), then a session's
// `server_info` lock. Thread-safety: every member from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/beacon/discovery.hpp"
#include "vorn/client/records.hpp"
#include "vorn/client/server_event.hpp"
#include "vorn/net/http.hpp"
#include "vorn/runtime/broadcast.hpp"
#include "vorn/runtime/limits.hpp"
#include "vorn/runtime/poison_mutex.hpp"
#include "vorn/runtime/watch.hpp"
#include "vorn/tls/trust.hpp"

namespace vorn::rt {
class Runtime;
}

namespace vorn::client {

/// Bodies read whole: server information and pairing answers, and lists.
inline constexpr std::size_t kInfoBodyCap = std::size_t{1} << 20;
inline constexpr std::size_t kListBodyCap = std::size_t{256} << 20;

/// A session's HTTP limits: until the TCP connection is up, and until the
/// whole body is read.
inline constexpr rt::Limit kConnectLimit{"vorn_client_connect", std::chrono::milliseconds(3'000)};
inline constexpr rt::Limit kRequestDeadline{"vorn_client_request", std::chrono::milliseconds(10'000)};
/// The listener's pause before it reconnects.
inline constexpr rt::Limit kReconnectDelay{"vorn_client_reconnect", std::chrono::milliseconds(5'000)};
/// The event stream's TCP keep-alive: probes start after this much silence,
/// one every kKeepAliveInterval, and kKeepAliveProbes unanswered ones end the
/// connection; a server that vanished without closing is noticed within
/// 20 + 4 x 5 = 40 seconds of silence (whole seconds: the kernel's unit).
inline constexpr rt::Limit kKeepAliveIdle{"vorn_client_keepalive_idle", std::chrono::milliseconds(20'000)};
inline constexpr rt::Limit kKeepAliveInterval{"vorn_client_keepalive_interval", std::chrono::milliseconds(5'000)};
inline constexpr int kKeepAliveProbes = 4;

/// The session's events: the listener is the only producer.
inline constexpr std::size_t kEventCapacity = 100;
using EventSender = rt::BroadcastSender<SessionEventKind>;
using EventReceiver = rt::BroadcastReceiver<SessionEventKind>;

inline constexpr std::string_view kRuntimeNotInitialized = "Runtime not initialized";
inline constexpr std::string_view kNotConnected = "Not connected to a server";

struct TlsOptions {
  /// Lower-case hex SHA-256 of the server's certificate; absent: any
  /// certificate is accepted.
  std::optional<std::string> pin;
  bool operator==(const TlsOptions&) const = default;
};

/// How to reach a server: `tls` absent is plain http:// and ws://.
struct ConnectOptions {
  std::optional<std::string> token;
  std::optional<TlsOptions> tls;
  bool operator==(const ConnectOptions&) const = default;
};

/// The options select_server's arguments ask for; none: the caller falls
/// back to plain, then TLS, without a token. (Whether a token may travel that
/// way is new_connection's decision.)
[[nodiscard]] std::optional<ConnectOptions> connect_options_from_args(std::optional<std::string> token,
                                                                      std::optional<std::string> cert_sha256,
                                                                      std::optional<bool> use_tls);

/// AcceptAny for a loopback host or without a pin, else PinSha256(pin).
[[nodiscard]] tls::ServerTrust trust_for_host(std::string_view host, const std::optional<std::string>& pin);

/// The host as it stands in a URL's authority: a name or IPv4 address
/// unchanged, an IPv6 address in brackets with a zone's '%' as "%25". Any
/// other text is refused: "Invalid server host: '{}'".
[[nodiscard]] Result<std::string, std::string> url_host(std::string_view host);

/// Interface input placed into a URL: ASCII letters, digits and "-._~" stay,
/// every other byte becomes "%XX" (upper-case hex).
[[nodiscard]] std::string percent_encode(std::string_view text);

/// HTTP/1.1, kConnectLimit and kRequestDeadline (as in force now).
[[nodiscard]] net::HttpSettings session_http_settings();
/// The HTTP client of a plain session (https only after a redirect, WebPki).
[[nodiscard]] net::HttpClient build_plain_http_client();

/// The fixed parts of one session. Built by `create`, which also spawns the
/// session's listener on `runtime`; move-only.
class ConnectionManager {
 public:
  /// Refuses an invalid host and a token that would travel unpinned to a
  /// host that is not loopback ("Refusing to send the session token to {host}
  /// without a pinned certificate; pair with the server again").
  [[nodiscard]] static Result<ConnectionManager, std::string> create(std::string host, std::uint16_t port,
                                                                     const std::shared_ptr<rt::Runtime>& runtime,
                                                                     ConnectOptions options);

  ConnectionManager(ConnectionManager&&) noexcept = default;
  ConnectionManager& operator=(ConnectionManager&&) noexcept = default;

  [[nodiscard]] const std::string& host() const noexcept { return host_; }
  /// "http://{host}:{port}" or "https://…", no trailing slash.
  [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
  [[nodiscard]] const std::optional<std::string>& token() const noexcept { return token_; }
  [[nodiscard]] const net::HttpClient& http_client() const noexcept { return http_client_; }
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] bool is_tls() const noexcept;

  /// A GET of `url`, carrying "Authorization: Bearer {token}" (sensitive,
  /// no redirect followed) when the session has a token. Not sent.
  [[nodiscard]] net::Request authorized_get(std::string url) const;
  /// A receiver of the events published from now on.
  [[nodiscard]] EventReceiver subscribe_events() const { return events_.subscribe(); }
  /// Tells the listener to stop when it still listens; false when it is gone.
  bool stop_listener();

 private:
  ConnectionManager(std::string host, std::string base_url, std::optional<std::string> token, net::HttpClient http,
                    EventSender events, rt::WatchSender<bool> shutdown, std::uint16_t port);

  std::string host_;
  std::string base_url_;
  std::optional<std::string> token_;
  net::HttpClient http_client_;
  EventSender events_;
  rt::WatchSender<bool> shutdown_;
  std::uint16_t port_;
};

/// A shared handle to one session: its manager and the server information
/// stored once the server was checked. Copies share the session; the last
/// one to go drops the manager, which ends the listener.
class Connection {
 public:
  explicit Connection(ConnectionManager manager);

  [[nodiscard]] const ConnectionManager& manager() const noexcept;
  [[nodiscard]] ConnectionManager& manager() noexcept;
  [[nodiscard]] std::optional<ServerInfo> server_info() const;
  void set_server_info(ServerInfo info);
  /// True when both handles name the same session.
  [[nodiscard]] bool same_session(const Connection& other) const noexcept { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// The process-wide client: a shared handle to one read-write lock over the
/// runtime, discovery and connection slots. Copies share the client.
class VornClient {
 public:
  struct Slots {
    std::optional<std::shared_ptr<rt::Runtime>> runtime;
    std::optional<beacon::discovery::DiscoveryClient> discovery;
    std::optional<Connection> connection;
  };

  /// All three slots empty.
  [[nodiscard]] static VornClient create();

  /// A session on the stored runtime ("Runtime not initialized" without
  /// one); the connection slot is not touched.
  [[nodiscard]] Result<Connection, std::string> new_connection(std::string host, std::uint16_t port,
                                                               ConnectOptions options) const;
  /// Makes `connection` current; the previous one is released unstopped.
  void set_connection(Connection connection) const;
  /// Empties the connection slot and stops the taken session's listener.
  void take_connection() const;
  [[nodiscard]] std::optional<Connection> current_connection() const;
  [[nodiscard]] std::optional<ServerInfo> current_server_info() const;
  /// A copy of the discovery's list; empty without a discovery.
  [[nodiscard]] std::vector<beacon::discovery::DiscoveredServer> discovered_servers_snapshot() const;
  [[nodiscard]] std::optional<std::shared_ptr<rt::Runtime>> runtime() const;

  /// Stores the runtime handle (a client started without discovery).
  void set_runtime(std::shared_ptr<rt::Runtime> runtime) const;
  /// Runs `start` under the write lock with the runtime and discovery slots
  /// (the discovery start holds the lock for its whole run).
  [[nodiscard]] Result<void, std::string> with_discovery_slots(
      const std::function<Result<void, std::string>(std::optional<std::shared_ptr<rt::Runtime>>&,
                                                    std::optional<beacon::discovery::DiscoveryClient>&)>& start) const;

  /// The text of a failed slot lock.
  static constexpr std::string_view kPoisonText = "vorn client RwLock poisoned";

 private:
  explicit VornClient(std::shared_ptr<rt::PoisonRwLock<Slots>> slots) : slots_(std::move(slots)) {}
  std::shared_ptr<rt::PoisonRwLock<Slots>> slots_;
};

}  // namespace vorn::client
