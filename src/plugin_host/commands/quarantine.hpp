#pragma once
// The quarantine policy of the plugin host (log target
// "Vorn::plugins::commands::invoke"): panics and time-outs of a plugin's
// commands count strikes (SessionStrikes); the third of one kind in a session
// quarantines the plugin in the store and starts a follow-up task that
// unloads it and tries the automatic rollback to its previous payload.

#include <cstdint>
#include <memory>
#include <string>

#include <vorn/runtime/awaitable.hpp>

#include "plugin_store/plugin_store.hpp"
#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins::commands {

/// One panic strike: "plugin:panicked"; at the third, the store quarantine
/// (runtime_panic), "plugin:quarantined" and the follow-up task.
void handle_plugin_panic(std::shared_ptr<registry::SharedPluginRegistry> registry,
                         std::shared_ptr<PluginStoreMutex> store, std::shared_ptr<shell::AppHandle> app,
                         const std::string& plugin_id, const std::string& panic_text);
/// One time-out strike: "plugin:timed_out"; at the third, the store
/// quarantine (timeout), "plugin:quarantined" and the follow-up task.
void handle_plugin_timeout(std::shared_ptr<registry::SharedPluginRegistry> registry,
                           std::shared_ptr<PluginStoreMutex> store, std::shared_ptr<shell::AppHandle> app,
                           const std::string& plugin_id, const std::string& command, std::uint64_t timeout_ms);

/// What the automatic rollback after a quarantine came to.
struct AutoRollbackOutcome {
  enum class Kind { rolled_back, no_previous, failed, no_store };
  Kind kind = Kind::no_previous;
  std::string error;
};
[[nodiscard]] rt::Awaitable<AutoRollbackOutcome> auto_rollback_after_quarantine(
    std::string plugin_id, std::shared_ptr<registry::SharedPluginRegistry> registry,
    std::shared_ptr<shell::AppHandle> app);

/// The follow-ups started at the third strike: unload, then the rollback.
[[nodiscard]] rt::Awaitable<void> unload_quarantined_plugin(std::string plugin_id,
                                                            std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                            std::shared_ptr<shell::AppHandle> app);
[[nodiscard]] rt::Awaitable<void> unload_timeout_quarantined_plugin(
    std::string plugin_id, std::shared_ptr<registry::SharedPluginRegistry> registry,
    std::shared_ptr<shell::AppHandle> app);

}  // namespace vorn::plugins::commands
