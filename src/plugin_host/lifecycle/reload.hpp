#pragma once
// Activating, loading and hot-reloading one plugin while the application
// runs (log target "Vorn::plugins::lifecycle::reload").
//
// Lock order: the plugin's lifecycle lock, then the registry lock, then the
// plugin's own mutex or the store's. Registry sections are short; the
// library open, the plugin's initialize and its post_init run without the
// registry lock (so the plugin may call the dispatcher from them), and the
// draining unload runs without it too. The lifecycle lock is not
// re-entrant: operations marked "caller holds it" are for callers that do.
//
// Every operation answers the activated plugin's extension manifest or an
// error text, and sends "plugin:reloaded" on success.

#include <memory>
#include <optional>
#include <string>

#include <vorn/base/result.hpp>
#include <vorn/runtime/awaitable.hpp>

#include "plugin_host/context.hpp"
#include "plugin_store/extension_manifest.hpp"
#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins::lifecycle {

using ManifestResult = Result<PluginExtensionManifest, std::string>;

/// How long the interface has to acknowledge a first-install activation.
inline constexpr std::uint64_t kActivationAckTimeoutMs = 12000;

/// post_init of a just-loaded plugin, then its manifest. A failing post_init
/// unloads it again (unload_plugin_core when `lifecycle_held`, else
/// unload_plugin_entry) and fails with "post_init failed for '<id>': <e>".
[[nodiscard]] rt::Awaitable<ManifestResult> activate_plugin(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                            std::string plugin_id,
                                                            std::shared_ptr<shell::AppHandle> app,
                                                            bool lifecycle_held);

/// hot_reload_plugin under the plugin's lifecycle lock.
[[nodiscard]] rt::Awaitable<ManifestResult> reload_plugin_entry(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                                std::string plugin_id, const PluginContext& root,
                                                                std::shared_ptr<shell::AppHandle> app);

/// A plugin loaded from a library is hot-reloaded; otherwise the library in
/// `install_dir` is activated (first-install path, "tx_id" null).
[[nodiscard]] rt::Awaitable<ManifestResult> load_plugin_entry(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                              std::string plugin_id, std::filesystem::path install_dir,
                                                              const PluginContext& root,
                                                              std::shared_ptr<shell::AppHandle> app);

/// The caller holds the lifecycle lock. Unloads the plugin (drained) and
/// loads whatever lies at its library path; when that load fails, the
/// previous payload is rolled back in and loaded instead.
[[nodiscard]] rt::Awaitable<ManifestResult> hot_reload_plugin(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                              std::string plugin_id, const PluginContext& root,
                                                              std::shared_ptr<shell::AppHandle> app);

/// Loads and activates "plugin.so" in `install_dir`; "plugin:reloaded"
/// carries `tx_id` (null when none) and "ack_timeout_ms" 12000.
/// `lifecycle_held`: the caller holds the plugin's lifecycle lock.
[[nodiscard]] rt::Awaitable<ManifestResult> activate_first_install(
    std::shared_ptr<registry::SharedPluginRegistry> registry, std::string plugin_id, std::filesystem::path install_dir,
    const PluginContext& root, std::shared_ptr<shell::AppHandle> app, std::optional<std::string> tx_id = std::nullopt,
    bool lifecycle_held = false);

}  // namespace vorn::plugins::lifecycle
