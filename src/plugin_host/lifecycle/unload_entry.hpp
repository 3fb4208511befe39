#pragma once
// Unloading one plugin while the application runs (log target
// "Vorn::plugins::lifecycle::unload"): out of the registry, drained, shut
// down and closed, or parked when its commands do not finish in time.

#include <memory>
#include <string>

#include <vorn/base/result.hpp>
#include <vorn/runtime/awaitable.hpp>

#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins::lifecycle {

/// "Plugin '<id>' library was parked after unload drain timeout; restart the
/// app to remount it".
[[nodiscard]] std::string parked_after_drain_text(std::string_view plugin_id);
/// "Plugin '<id>' library was parked after an unload drain timeout; restart
/// the app to remount it" (a load refused for a parked id).
[[nodiscard]] std::string parked_refusal_text(std::string_view plugin_id);

/// unload_plugin_core under the plugin's lifecycle lock.
[[nodiscard]] rt::Awaitable<Result<void, std::string>> unload_plugin_entry(
    std::shared_ptr<registry::SharedPluginRegistry> registry, std::string plugin_id,
    std::shared_ptr<shell::AppHandle> app);

/// The caller holds the lifecycle lock. Success without effect for a parked
/// id, a plugin not loaded or one linked into the host. The drain runs
/// without the registry lock; a drain time-out parks the id and fails with
/// parked_after_drain_text.
[[nodiscard]] rt::Awaitable<Result<void, std::string>> unload_plugin_core(
    std::shared_ptr<registry::SharedPluginRegistry> registry, std::string plugin_id,
    std::shared_ptr<shell::AppHandle> app);

}  // namespace vorn::plugins::lifecycle
