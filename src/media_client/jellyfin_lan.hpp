#pragma once
// The interface command that looks for Jellyfin servers on the local
// network, and the switch that keeps it from sending anything.
//
// The switch is process-wide: setup copies the configuration's LAN setting
// into it once ("VORN_LAN_DISCOVERY=off" turns it off), so the command row
// needs no injected state; before that the environment variable decides.
// Readable from any thread.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vorn/base/result.hpp"
#include "vorn/runtime/awaitable.hpp"

namespace vorn::jellyfin_lan {

/// The command's failure while local-network discovery is off.
inline constexpr const char* kLanDiscoveryOffText = "Jellyfin LAN discovery failed: LAN discovery is turned off";

void set_lan_discovery_enabled(bool enabled);
[[nodiscard]] bool lan_discovery_enabled();

/// One broadcast and a 2 s window: the servers found as a JSON array (sorted
/// by name, then id), or "Jellyfin LAN discovery failed: {}".
rt::Awaitable<Result<nlohmann::ordered_json, std::string>> discover_jellyfin_lan();

}  // namespace vorn::jellyfin_lan
