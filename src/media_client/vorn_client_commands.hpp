#pragma once
// The media-server client's start (module `vorn_client_commands`). The
// command bodies are in media_client/command_bodies.hpp.

#include <functional>
#include <string>
#include <string_view>

#include "vorn/base/result.hpp"
#include "vorn/client/discovery.hpp"
#include "vorn/shell/core/app_handle.hpp"

namespace vorn::vorn_client_commands {

struct ClientStartOptions {
  /// Makes the mDNS daemon; empty: the system's, else the embedded one.
  client::discovery::DaemonFactory make_daemon;
  /// Called with the state's type name once VornClientState is registered.
  std::function<void(std::string_view type_name)> on_manage;
};

/// Creates the client on the shared runtime, starts local-network discovery
/// (unless the configuration turns it off) and registers VornClientState.
/// A discovery that cannot start (its port held by another mDNS stack) is
/// logged, and the client is registered without it, as when discovery is
/// off: `list_servers` answers [], every other command works.
[[nodiscard]] Result<void, std::string> init_vorn_client(shell::AppHandle& app);
[[nodiscard]] Result<void, std::string> init_vorn_client_with(shell::AppHandle& app,
                                                              const ClientStartOptions& options);

}  // namespace vorn::vorn_client_commands
