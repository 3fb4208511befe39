#pragma once
// Putting a plugin's previous payload back into service while the
// application runs (log target "Vorn::plugins::lifecycle::rollback"): on the
// user's request, or by the host after a run-time quarantine.

#include <filesystem>
#include <memory>
#include <string>

#include <vorn/runtime/awaitable.hpp>

#include "plugin_host/lifecycle/reload.hpp"
#include "plugin_store/plugin_store.hpp"

namespace vorn::plugins::lifecycle {

/// Under the plugin's lifecycle lock: unloads it, swaps ".previous" in as
/// the live payload, loads and activates it, and records the rollback in
/// the store and as the incident PLUGIN_ROLLBACK ("Auto rollback after
/// runtime quarantine" when `automatic`, else "User rollback to
/// .previous/"). A restored payload that cannot be activated quarantines
/// the plugin with reason load_failed.
[[nodiscard]] rt::Awaitable<ManifestResult> rollback_plugin_to_previous(
    std::string plugin_id, std::filesystem::path plugin_dir, std::shared_ptr<PluginStoreMutex> store,
    std::shared_ptr<registry::SharedPluginRegistry> registry, std::shared_ptr<shell::AppHandle> app, bool automatic);

}  // namespace vorn::plugins::lifecycle
