#pragma once
// Body of the IPC command "register_plugins_from_disk" (argument
// "registryState": the shared PluginStore, injected).

#include <string>

#include <nlohmann/json.hpp>

#include <vorn/base/result.hpp>

#include "plugin_store/plugin_store.hpp"

namespace vorn::plugins {

/// Locks the store, registers the plugin directories found on disk and
/// answers the registered ids as a JSON array, or the scan's error text. A
/// poisoned lock fails with the "lock" plugin command error as JSON text:
/// {"code":"lock","message":"Failed to lock registry: poisoned lock: another task failed inside"}.
[[nodiscard]] Result<nlohmann::json, std::string> register_plugins_from_disk(const SharedPluginStore& registry_state);

}  // namespace vorn::plugins
