#pragma once
// Discovery events to the interface: "vorn:server_discovered",
// "vorn:server_removed", "vorn:discovery_started", "vorn:discovery_stopped".

#include "vorn/client/discovery.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::vorn_client_commands {

/// Emits `event` to every web view. A failed emit is logged and dropped.
/// Callable from any thread; takes no discovery lock.
void emit_discovery_event(shell::AppHandle& app, const client::discovery::DiscoveryEvent& event);

/// The discovery callback bound to `app` (which lives as long as the process).
[[nodiscard]] client::discovery::DiscoveryCallback discovery_event_emitter(shell::AppHandle& app);

}  // namespace vorn::vorn_client_commands
