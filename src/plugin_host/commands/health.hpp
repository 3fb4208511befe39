#pragma once
// Plugin health for the interface (log target
// "Vorn::plugins::commands::health"): the PluginHealthInfo record, the
// readiness rule, the health and installed-list commands, whether a plugin
// may run, the interface's report on its extension code, and clearing a
// quarantine.
//
// Lock order: the store's mutex is never held while the registry's lock is
// awaited; commands copy what they need from the store first.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vorn/base/result.hpp>
#include <vorn/plugin_api/json.hpp>
#include <vorn/runtime/awaitable.hpp>

#include "plugin_store/plugin_store.hpp"
#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins::commands {

using JsonReply = Result<plugin_api::JsonValue, std::string>;

/// Readiness, first match wins: quarantined, disabled, pending restart,
/// load failed, ready.
[[nodiscard]] PluginReadiness plugin_readiness(const ManagedPlugin& plugin);

/// One installed plugin's health as the interface sees it.
struct PluginHealthInfo {
  ManagedPlugin entry;
  bool has_previous = false;
  bool is_loaded = false;
  std::optional<std::string> loaded_version;
};
/// {"id", "status", "extension", "failureCount", "quarantineReason",
/// "lastError", "lastSuccessAt", "quarantinedAt", "activation", "readiness",
/// "hasPrevious", "isLoaded"[, "loadedVersion"]}; times end in "+00:00".
[[nodiscard]] plugin_api::JsonValue to_json(const PluginHealthInfo& info);

[[nodiscard]] rt::Awaitable<JsonReply> get_all_plugin_health(std::shared_ptr<PluginStoreMutex> store,
                                                             std::shared_ptr<registry::SharedPluginRegistry> runtime);
[[nodiscard]] rt::Awaitable<JsonReply> get_plugin_health(std::shared_ptr<PluginStoreMutex> store,
                                                         std::shared_ptr<registry::SharedPluginRegistry> runtime,
                                                         std::string plugin_id);
[[nodiscard]] rt::Awaitable<JsonReply> list_installed_plugins(std::shared_ptr<PluginStoreMutex> store,
                                                              std::shared_ptr<registry::SharedPluginRegistry> runtime);

/// Enabled and not quarantined; false for an unknown id.
[[nodiscard]] JsonReply is_plugin_enabled(std::shared_ptr<PluginStoreMutex> store, std::string plugin_id);
/// Stores loaded, or failed with `error` ("Extension failed to load").
[[nodiscard]] JsonReply report_extension_health(std::shared_ptr<PluginStoreMutex> store, std::string plugin_id,
                                                bool loaded, std::optional<std::string> error);

/// Resets health, enables, forgets the strikes and tries a hot reload;
/// "plugin:state_changed" {"event": "quarantine_cleared", "plugin_id",
/// "reloaded"[, "reload_error"]}.
[[nodiscard]] rt::Awaitable<JsonReply> clear_plugin_quarantine(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                               std::shared_ptr<PluginStoreMutex> store,
                                                               std::string plugin_id,
                                                               std::shared_ptr<shell::AppHandle> app);

}  // namespace vorn::plugins::commands
