// The session (ConnectionManager, Connection) and the process-wide client.

#include <fmt/format.h>

#include "vorn/client/client.hpp"
#include "vorn/client/listener.hpp"
#include "vorn/log/log.hpp"
#include "vorn/runtime/runtime.hpp"

namespace vorn::client {

namespace {
// Holds the state of a server session and the process-wide slots it is published in.
// ConnectionManager::create turns host, port and options into URLs, an HTTP client and a running
// websocket listener that feeds the event channel. Connection is a shared handle to one manager
// and its server info, so copies see the same state. VornClient keeps the runtime, the discovery
// client and the current connection behind one lock, and its runtime slot must be filled before
// new_connection can succeed.
const vorn::log::Logger kConnectionLog("vorn_client::connection");
}  // namespace

ConnectionManager::ConnectionManager(std::string host, std::string base_url, std::optional<std::string> token,
                                     net::HttpClient http, EventSender events, rt::WatchSender<bool> shutdown,
                                     std::uint16_t port)
    : host_(std::move(host)),
      base_url_(std::move(base_url)),
      token_(std::move(token)),
      http_client_(std::move(http)),
      events_(std::move(events)),
      shutdown_(std::move(shutdown)),
      port_(port) {}

// The checks that can fail come before the spawn, so a refused host or token leaves no listener
// behind.
Result<ConnectionManager, std::string> ConnectionManager::create(std::string host, std::uint16_t port,
                                                                 const std::shared_ptr<rt::Runtime>& runtime,
                                                                 ConnectOptions options) {
  VORN_TRY(std::string authority_host, url_host(host));
  // A token travels only where no one else can read it: a server proven by
  // its pinned certificate, or this machine.
  const bool pinned = options.tls && options.tls->pin && !tls::is_loopback_host(host);
  if (options.token && !pinned && !tls::is_loopback_host(host))
    return fail(fmt::format(
        "Refusing to send the session token to {} without a pinned certificate; pair with the server again", host));

  std::string base_url;
  std::string ws_url;
  std::optional<net::HttpClient> http;
  std::optional<tls::TlsConfig> ws_tls;
  if (!options.tls) {
    base_url = fmt::format("http://{}:{}", authority_host, port);
    ws_url = fmt::format("ws://{}:{}/api/ws/events", authority_host, port);
    http.emplace(build_plain_http_client());
  } else {
    // trust_for_host ignores a pin when the host is loopback.
    http.emplace(net::HttpClient::create(session_http_settings(),
                                         tls::build_client_config(trust_for_host(host, options.tls->pin))));
    base_url = fmt::format("https://{}:{}", authority_host, port);
    ws_url = fmt::format("wss://{}:{}/api/ws/events", authority_host, port);
  }
  kConnectionLog.info("Creating connection manager: base_url={}, ws_url={}", base_url, ws_url);

  auto [events, first_receiver] = rt::broadcast<SessionEventKind>(kEventCapacity);
  { auto dropped = std::move(first_receiver); }  // subscribers attach later
  auto [shutdown, stop] = rt::watch<bool>(false);
  if (options.tls) ws_tls.emplace(tls::build_client_config(trust_for_host(host, options.tls->pin)));
  // Detached: the listener ends by the stop signal or when this manager goes.
  (void)runtime->spawn("vorn-client-ws-listener",
                       run_websocket_listener(ws_url, events, std::move(stop), std::move(ws_tls)));
  // These moves must follow the spawn, which still uses the event sender; listener and manager
  // share one channel.
  return ConnectionManager(std::move(host), std::move(base_url), std::move(options.token), std::move(*http),
                           std::move(events), std::move(shutdown), port);
}

bool ConnectionManager::is_tls() const noexcept { return base_url_.starts_with("https://"); }

// Pass only URLs on this server, since the token goes along with the request. Redirects are turned
// off with a token so that it cannot be carried to another host.
net::Request ConnectionManager::authorized_get(std::string url) const {
  net::Request request;
  request.url = std::move(url);
  if (token_) {
    request.headers.push_back({"Authorization", "Bearer " + *token_, /*sensitive=*/true});
    request.no_redirect = true;
  }
  return request;
}

// True means the stop signal was sent, not that the listener has finished; false means the channel
// was already closed or the send failed.
bool ConnectionManager::stop_listener() {
  if (shutdown_.is_closed()) return false;
  return shutdown_.send(true).has_value();
}

struct Connection::State {
  explicit State(ConnectionManager m) : manager(std::move(m)) {}
  ConnectionManager manager;
  rt::PoisonRwLock<std::optional<ServerInfo>> server_info{"server info RwLock poisoned"};
};

Connection::Connection(ConnectionManager manager) : state_(std::make_shared<State>(std::move(manager))) {}

const ConnectionManager& Connection::manager() const noexcept { return state_->manager; }
ConnectionManager& Connection::manager() noexcept { return state_->manager; }

// Empty both before set_server_info has run and when the lock is poisoned. The result is a copy,
// so later updates do not reach it.
std::optional<ServerInfo> Connection::server_info() const {
  auto guard = state_->server_info.read();
  if (!guard) return std::nullopt;
  return **guard;
}

void Connection::set_server_info(ServerInfo info) {
  if (auto guard = state_->server_info.write()) **guard = std::move(info);
}

VornClient VornClient::create() {
  return VornClient(std::make_shared<rt::PoisonRwLock<Slots>>(std::string(kPoisonText)));
}

Result<Connection, std::string> VornClient::new_connection(std::string host, std::uint16_t port,
                                                           ConnectOptions options) const {
  // The runtime is copied out under the read lock and used after it, so creating the manager does
  // not block other users of the slots.
  std::shared_ptr<rt::Runtime> runtime;
  {
    auto guard = slots_->read();
    if (!guard) return fail(std::string(kPoisonText));
    if ((*guard)->runtime) runtime = *(*guard)->runtime;
  }
  if (!runtime) return fail(std::string(kRuntimeNotInitialized));
  VORN_TRY(ConnectionManager manager, ConnectionManager::create(std::move(host), port, runtime, std::move(options)));
  return Connection(std::move(manager));
}

// Only swaps the slot and sends no stop signal: the replaced session lives on while someone else
// holds a copy of it.
void VornClient::set_connection(Connection connection) const {
  std::optional<Connection> previous;  // released after the lock
  auto guard = slots_->write();
  if (!guard) return;
  previous = std::exchange((*guard)->connection, std::move(connection));
}

void VornClient::take_connection() const {
  std::optional<Connection> taken;
  {
    auto guard = slots_->write();
    if (!guard) return;
    taken = std::exchange((*guard)->connection, std::nullopt);
  }
  // Signalled explicitly because other copies of the connection may keep the manager alive, and
  // outside the lock so the slots are free meanwhile.
  if (taken) taken->manager().stop_listener();
}

std::optional<Connection> VornClient::current_connection() const {
  auto guard = slots_->read();
  if (!guard) return std::nullopt;
  return (*guard)->connection;
}

// The slot lock is released before the connection's own lock is taken, so the two are never held
// together.
std::optional<ServerInfo> VornClient::current_server_info() const {
  auto connection = current_connection();
  if (!connection) return std::nullopt;
  return connection->server_info();
}

// Copies the list pointer under the slot lock, then reads the list under its own lock. An empty
// result can mean no discovery, a poisoned lock or simply no servers.
std::vector<beacon::discovery::DiscoveredServer> VornClient::discovered_servers_snapshot() const {
  std::shared_ptr<beacon::discovery::ServerList> servers;
  {
    auto guard = slots_->read();
    if (!guard || !(*guard)->discovery) return {};
    servers = (*guard)->discovery->servers;
  }
  if (!servers) return {};
  auto list = servers->read();
  if (!list) return {};
  return **list;
}

std::optional<std::shared_ptr<rt::Runtime>> VornClient::runtime() const {
  auto guard = slots_->read();
  if (!guard) return std::nullopt;
  return (*guard)->runtime;
}

void VornClient::set_runtime(std::shared_ptr<rt::Runtime> runtime) const {
  if (auto guard = slots_->write()) (*guard)->runtime = std::move(runtime);
}

// The write lock is held while start runs, so start must not call other methods of this client
// that take the lock, or it would deadlock. The slot references are valid only during the call.
Result<void, std::string> VornClient::with_discovery_slots(
    const std::function<Result<void, std::string>(std::optional<std::shared_ptr<rt::Runtime>>&,
                                                  std::optional<beacon::discovery::DiscoveryClient>&)>& start) const {
  auto guard = slots_->write();
  if (!guard) return fail(std::string(kPoisonText));
  return start((*guard)->runtime, (*guard)->discovery);
}

}  // namespace vorn::client
