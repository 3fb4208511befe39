#pragma once
// The bodies of the media-server commands, as the command table calls them.
// Each answers one JSON value or one error text; none holds a lock across
// a wait for the network except the pair/select lock of VornClientState.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vorn/base/result.hpp"
#include "vorn/runtime/awaitable.hpp"
#include "vorn/runtime/limits.hpp"

namespace vorn::shell {
class AppHandle;
struct JsonText;
}
namespace vorn::plugins::registry {
class PluginRegistry;
}
namespace vorn::rt {
template <class T>
class AsyncMutexGuarded;
}

namespace vorn::vorn_client_commands {

struct VornClientState;

using Reply = Result<nlohmann::ordered_json, std::string>;
/// An answer written straight as the page's text (the long lists).
using TextReply = Result<shell::JsonText, std::string>;
using StatePtr = std::shared_ptr<VornClientState>;
using AppRef = std::reference_wrapper<shell::AppHandle>;
using RegistryPtr = std::shared_ptr<rt::AsyncMutexGuarded<plugins::registry::PluginRegistry>>;

/// probe_server's whole attempt (resolving and connecting).
inline constexpr rt::Limit kProbeLimit{"vorn_client_probe", std::chrono::milliseconds(1'500)};

// Pairing, selection and the session. pair_server and select_server number
// their attempt when called, which the command table does as the call
// arrives: the newest call sent decides what is current.
rt::Awaitable<Reply> pair_server(std::string host, std::uint16_t port, std::string code,
                                 std::optional<std::string> device_name, AppRef app, StatePtr state);
rt::Awaitable<Reply> select_server(std::string host, std::uint16_t port, std::optional<std::string> token,
                                   std::optional<std::string> cert_sha256, std::optional<bool> use_tls, AppRef app,
                                   StatePtr state);
rt::Awaitable<Reply> probe_server(std::string host, std::uint16_t port);
rt::Awaitable<Reply> get_session(StatePtr state);
rt::Awaitable<Reply> disconnect_server(StatePtr state);

/// True when a TCP connection to host:port is made within kProbeLimit.
rt::Awaitable<bool> probe_tcp(std::string host, std::uint16_t port);

// Preferences, libraries, media and servers.
rt::Awaitable<Reply> set_prefs(nlohmann::ordered_json prefs, StatePtr state);
rt::Awaitable<Reply> get_prefs(StatePtr state);
rt::Awaitable<Reply> get_stream_url(std::string media_id, StatePtr state);
rt::Awaitable<TextReply> search_media(std::string query, StatePtr state);
rt::Awaitable<TextReply> list_media(std::optional<std::string> library_id, StatePtr state);
rt::Awaitable<TextReply> list_libraries(StatePtr state);
rt::Awaitable<Reply> list_servers(StatePtr state);
rt::Awaitable<Reply> get_local_server_id(RegistryPtr registry);

}  // namespace vorn::vorn_client_commands
