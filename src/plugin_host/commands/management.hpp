#pragma once
// Changing one plugin from the interface (log target
// "Vorn::plugins::commands::management"): uninstall, disable, enable,
// unload, load, reload and roll back. Each combines its store steps with a
// lifecycle operation and tells the interface with "plugin:state_changed"
// {"event", "plugin_id"}. Replies are null (reload: the manifest); failures
// are plain texts, but a poisoned store lock is the "lock" PluginCommandError.
//
// The store's mutex is taken only for the command's own store steps and
// released before any lifecycle step awaits (uninstall holds it from the
// removal to its last log line, all synchronous).

#include <memory>
#include <string>

#include <vorn/base/result.hpp>
#include <vorn/plugin_api/json.hpp>
#include <vorn/runtime/awaitable.hpp>

#include "plugin_store/plugin_store.hpp"
#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins::commands {

using ManagementReply = Result<plugin_api::JsonValue, std::string>;
using SharedRegistry = std::shared_ptr<registry::SharedPluginRegistry>;
using SharedStore = std::shared_ptr<PluginStoreMutex>;

[[nodiscard]] rt::Awaitable<ManagementReply> uninstall_plugin(SharedStore store, SharedRegistry runtime,
                                                              std::string plugin_id, shell::AppHandle& app);
[[nodiscard]] rt::Awaitable<ManagementReply> disable_plugin(SharedStore store, SharedRegistry runtime,
                                                            std::string plugin_id, shell::AppHandle& app);
[[nodiscard]] rt::Awaitable<ManagementReply> enable_plugin(SharedStore store, SharedRegistry runtime,
                                                           std::string plugin_id, shell::AppHandle& app);
[[nodiscard]] rt::Awaitable<ManagementReply> unload_plugin(SharedRegistry runtime, std::string plugin_id,
                                                           shell::AppHandle& app);
[[nodiscard]] rt::Awaitable<ManagementReply> load_plugin(SharedStore store, SharedRegistry runtime,
                                                         std::string plugin_id, shell::AppHandle& app);
[[nodiscard]] rt::Awaitable<ManagementReply> reload_plugin(SharedRegistry registry, SharedStore store,
                                                           shell::AppHandle& app, std::string plugin_id);
[[nodiscard]] rt::Awaitable<ManagementReply> rollback_plugin(SharedStore store, SharedRegistry runtime,
                                                             std::string plugin_id, shell::AppHandle& app);

}  // namespace vorn::plugins::commands
