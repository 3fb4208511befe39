#pragma once
// The permission gate of the install commands (module
// `plugins::commands::install::permissions`, log target
// "Vorn::plugins::commands::install::permissions", warnings). Takes the
// plugin store's mutex only for the lookup.

#include <vorn/base/result.hpp>

#include "install/commands/errors.hpp"
#include "plugin_store/manifest.hpp"
#include "plugin_store/plugin_store.hpp"

namespace vorn::plugins::commands::install {

/// Refuses a package that asks for permissions the installed plugin was
/// not granted ("permission-approval-required"); a first install passes. A
/// poisoned store lock is "unknown" with "registry lock: {}".
[[nodiscard]] Result<void, InstallError> check_requested_permissions(const SharedPluginStore& store,
                                                                     const PluginManifest& manifest);

}  // namespace vorn::plugins::commands::install
