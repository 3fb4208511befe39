#pragma once
// Unloading one plugin (log target "Vorn::plugins::registry::unload").

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/runtime/awaitable.hpp>

#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins::lifecycle {

/// Removes what a plugin left in host services: its event-bus handlers and
/// its registered capabilities. Without an application handle it only warns.
void finish_unload(const std::shared_ptr<shell::AppHandle>& app, std::string_view plugin_id);

/// Unloads a plugin already taken out of the registry (with its routes) by
/// remove_plugin_from_registry. Call it without the registry lock. Waits,
/// every 10 ms, up to the drain limit (10 s) for its in-flight commands.
/// Drained: finish_unload, shutdown (guarded), destroy, close; returns none.
/// Not drained: the incident PLUGIN_LIBRARY_PARKED is recorded, finish_unload
/// runs, the library stays mapped for the life of the process, and the id is
/// returned for the caller to pass to mark_library_parked.
[[nodiscard]] rt::Awaitable<std::optional<std::string>> unload_plugin_with_drain(
    registry::RegisteredPlugin plugin, std::shared_ptr<shell::AppHandle> app);

}  // namespace vorn::plugins::lifecycle
