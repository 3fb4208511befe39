#pragma once
// DNS service discovery of media servers ("_vornmedia._tcp.local.").
//
//   VORN_TRY(DiscoveryClient d, create_mdns_daemon());          // system daemon, else embedded
//   VORN_TRY_VOID(browse_media_servers(d, runtime, callback));  // spawns the browse task
//   std::vector<DiscoveredServer> now = d.snapshot();
//
// The mDNS daemon (MdnsDaemon) runs on its own thread and hands browse events
// to one browse task on the runtime through an mpsc channel; that task is the
// only writer of the server list and of the search flag.
//
// Locks: `servers` and `search_active` are separate read-write locks, never
// held together. The callback runs on the browse task while it holds the write
// lock of `servers` (Discovered, Removed) or of `search_active` (Started), so
// a callback must not take either. Readers copy the list under the read lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorn/base/result.hpp"
#include "vorn/runtime/awaitable.hpp"
#include "vorn/runtime/channel.hpp"
#include "vorn/runtime/poison_mutex.hpp"

namespace vorn::rt {
class Runtime;
}

namespace vorn::beacon::discovery {

/// The service type browsed for.
inline constexpr std::string_view kServiceType = "_vornmedia._tcp.local.";
/// Most servers the list holds; a further new one is dropped with a warning.
inline constexpr std::size_t kMaxDiscoveredServers = 256;

/// One TXT property: the key, and the value bytes when the entry has a '='.
struct TxtProperty {
  std::string key;
  std::optional<std::string> value;  // raw bytes, not necessarily UTF-8
  friend bool operator==(const TxtProperty&, const TxtProperty&) = default;
};

/// A service as the daemon resolved it: every address it knows of the full
/// name (all interfaces and protocols), TXT in the order of the record.
struct ResolvedService {
  std::string fullname;  // "instance._vornmedia._tcp.local.", label escaped
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // textual forms, IPv4 and IPv6
  std::vector<TxtProperty> txt;
  friend bool operator==(const ResolvedService&, const ResolvedService&) = default;
};

/// What a browse yields.
struct SearchStarted {
  std::string service_type;
};
struct ServiceFound {
  std::string service_type;
  std::string fullname;
};
struct ServiceResolved {
  ResolvedService service;
};
struct ServiceRemoved {
  std::string service_type;
  std::string fullname;
};
struct SearchStopped {
  std::string service_type;
};
using BrowseEvent = std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped>;

/// One server found on the network.
struct DiscoveredServer {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::int64_t discovered_at = 0;  // whole Unix seconds
  std::optional<std::string> user_name;
  std::optional<std::string> user_picture_url;
  std::optional<std::string> user_initials;
  bool tls = false;
  bool pairing_required = false;
  friend bool operator==(const DiscoveredServer&, const DiscoveredServer&) = default;
};

/// The JSON object {"id", "name", "host", "port", "discovered_at",
/// "user_name", "user_picture_url", "user_initials", "tls",
/// "pairing_required"} in that order; absent strings are null.
[[nodiscard]] nlohmann::ordered_json to_json(const DiscoveredServer& server);
/// to_json, or the JSON writer's error text.
[[nodiscard]] Result<nlohmann::ordered_json, std::string> serialize_discovered_server(const DiscoveredServer& server);

/// What the discovery reports to its callback.
struct DiscoveryEvent {
  struct Discovered {
    DiscoveredServer server;  // new or updated
  };
  struct Removed {
    std::string id;
    std::string name;
  };
  struct Started {};
  struct Stopped {};
  std::variant<Discovered, Removed, Started, Stopped> value;
};

/// Called on the browse task (a runtime worker); an empty function is no
/// callback. Must not lock the discovery's list or flag.
using DiscoveryCallback = std::function<void(const DiscoveryEvent&)>;

/// An mDNS daemon: the system's (over D-Bus) or the embedded one.
/// Thread-safety: browse() from any thread; the daemon's own thread does the
/// work. Destroying it stops that thread and closes every browse channel.
class MdnsDaemon {
 public:
  virtual ~MdnsDaemon() = default;
  /// Starts browsing `service_type` ("_vornmedia._tcp.local."). The events
  /// arrive on the returned channel, which closes when the daemon goes away.
  [[nodiscard]] virtual Result<rt::MpscReceiver<BrowseEvent>, std::string> browse(std::string_view service_type) = 0;
  /// "system" or "embedded", for logs and tests.
  [[nodiscard]] virtual std::string_view kind() const = 0;
};

using ServerList = rt::PoisonRwLock<std::vector<DiscoveredServer>>;
using SearchFlag = rt::PoisonRwLock<bool>;

/// The running discovery: the daemon, the live list and the search flag,
/// shared with the browse task. Copies share the same list and daemon.
struct DiscoveryClient {
  std::shared_ptr<MdnsDaemon> daemon;
  std::shared_ptr<ServerList> servers;
  std::shared_ptr<SearchFlag> search_active;

  /// A copy of the list, taken under its read lock (empty when poisoned).
  [[nodiscard]] std::vector<DiscoveredServer> snapshot() const;
};

/// Pairs `daemon` with an empty list and search_active false.
[[nodiscard]] DiscoveryClient discovery_with_daemon(std::shared_ptr<MdnsDaemon> daemon);

/// Starts an mDNS daemon on UDP port 5353: the system daemon when it answers
/// at once, else the embedded one on its own thread (browse only).
[[nodiscard]] Result<DiscoveryClient, std::string> create_mdns_daemon();

/// Asks the daemon to browse kServiceType and spawns the browse task on
/// `runtime` (detached). On the daemon's error the callback is dropped and
/// the error returned.
[[nodiscard]] Result<void, std::string> browse_media_servers(const DiscoveryClient& discovery,
                                                             std::shared_ptr<rt::Runtime> runtime,
                                                             DiscoveryCallback callback);

/// The browse task: handles each event until the channel closes.
rt::Awaitable<void> run_mdns_browse_loop(rt::MpscReceiver<BrowseEvent> events, std::shared_ptr<ServerList> servers,
                                         std::shared_ptr<SearchFlag> search_active,
                                         std::shared_ptr<const DiscoveryCallback> callback);

/// One step of the browse task (also used directly by tests).
void handle_browse_event(const BrowseEvent& event, ServerList& servers, SearchFlag& search_active,
                         const DiscoveryCallback* callback);

/// The record for a resolved service, or none without a usable IPv4 address.
[[nodiscard]] std::optional<DiscoveredServer> build_discovered_server(const ResolvedService& service);

/// The first TXT value under `key` (exact bytes); a property without a value,
/// or whose value is not UTF-8, gives "".
[[nodiscard]] std::optional<std::string> txt_property(const ResolvedService& service, std::string_view key);

}  // namespace vorn::beacon::discovery
