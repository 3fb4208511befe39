#pragma once
// Finding Jellyfin servers on the local network: one UDP broadcast probe,
// a listening window, and the servers that answered, sorted.
//
//   auto servers = co_await vorn::jellyfin::discover::discover_lan({}, std::chrono::seconds(2));
//
// Each call makes its own socket, map and buffer; calls share nothing. The
// receive loop waits on the runtime without blocking a thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorn/base/result.hpp"
#include "vorn/runtime/awaitable.hpp"

namespace vorn::jellyfin::discover {

/// The datagram a server answers with (PascalCase keys, each optional).
struct DiscoveryReply {
  std::optional<std::string> address;
  std::optional<std::string> id;
  std::optional<std::string> name;
};

/// One server found.
struct JellyfinLanServer {
  std::string id;
  std::string name;
  std::string address;
  friend bool operator==(const JellyfinLanServer&, const JellyfinLanServer&) = default;
};

/// The library's error. The discovery raises only LanDiscovery.
struct JellyfinError {
  enum class Kind { LanDiscovery };
  Kind kind = Kind::LanDiscovery;
  std::string text;
  /// "Jellyfin LAN discovery failed: {text}".
  [[nodiscard]] std::string message() const;
};

/// The probe: 22 ASCII bytes, no terminator.
inline constexpr std::string_view kProbe = "Who is JellyfinServer?";
inline constexpr std::uint16_t kDiscoveryPort = 7359;
inline constexpr std::size_t kReceiveBuffer = 4096;
/// Answers kept per discovery; later new ids are ignored.
inline constexpr std::size_t kMaxServers = 256;

/// Reads one reply (object form, or the array form [Address, Id, Name]);
/// the reader's error text otherwise ("duplicate field `Id`", ...).
[[nodiscard]] Result<DiscoveryReply, std::string> parse_discovery_reply(std::string_view text);

/// The server a datagram names, or none when it is unreadable or lacks Id or
/// Address. A missing or empty Name becomes "Jellyfin".
[[nodiscard]] std::optional<JellyfinLanServer> jellyfin_server_from_reply(std::span<const std::uint8_t> datagram);

/// {"id": ..., "name": ..., "address": ...}.
[[nodiscard]] nlohmann::ordered_json serialize_jellyfin_lan_server(const JellyfinLanServer& server);
[[nodiscard]] nlohmann::ordered_json serialize_jellyfin_lan_servers(const std::vector<JellyfinLanServer>& servers);

/// The answers of one discovery: first answer per id wins, at most
/// kMaxServers kept; taken out sorted by name, then id, as bytes.
class ServerCollector {
 public:
  /// False when the datagram was ignored (unreadable, duplicate, over the cap).
  bool add(std::span<const std::uint8_t> datagram);
  [[nodiscard]] std::vector<JellyfinLanServer> take_sorted();

 private:
  std::vector<JellyfinLanServer> servers_;
};

/// Where the probe goes; the default is the limited broadcast on 7359.
struct Destination {
  std::string address = "255.255.255.255";
  std::uint16_t port = kDiscoveryPort;
};

/// Binds 0.0.0.0:0 with broadcast on, sends the probe once to `destination`
/// and collects answers for `window` (monotonic clock, from the send).
/// A failure to bind, to switch broadcast on, to send, or to receive is
/// LanDiscovery with the system's text (servers collected are dropped).
[[nodiscard]] rt::Awaitable<Result<std::vector<JellyfinLanServer>, JellyfinError>> discover_lan(
    Destination destination, std::chrono::steady_clock::duration window);

}  // namespace vorn::jellyfin::discover
