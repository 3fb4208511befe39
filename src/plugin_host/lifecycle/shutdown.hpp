#pragma once
// Exit-time shutdown of every loaded plugin (log target
// "Vorn::plugins::registry::unload").

#include <memory>

#include <vorn/runtime/awaitable.hpp>

#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins::lifecycle {

/// Calls every loaded plugin's shutdown() (registry map order), each under
/// its own mutex and a panic guard. The registry lock is held only to list
/// the plugins, never across a shutdown(): a plugin that dispatches there
/// would otherwise deadlock the exit. Nothing is removed or closed; the
/// callers log "✅ All plugins shut down successfully" when it returns.
/// Without a registry it only logs. A plugin shut down before (by an
/// earlier pass) is not shut down again.
[[nodiscard]] rt::Awaitable<void> shutdown_all_plugins(std::shared_ptr<shell::AppHandle> app);

/// The same pass over `registry` (null: only logs), for callers that hold
/// the registry without the application (the exit-time shutdown thread).
[[nodiscard]] rt::Awaitable<void> shutdown_all_plugins(std::shared_ptr<registry::SharedPluginRegistry> registry);

}  // namespace vorn::plugins::lifecycle
