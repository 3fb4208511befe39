#pragma once
// Loading one plugin library into the registry (log target
// "Vorn::plugins::registry::load").

#include <filesystem>
#include <string>

#include <vorn/base/result.hpp>
#include <vorn/plugin_api/plugin_api.hpp>
#include <vorn/runtime/awaitable.hpp>

#include "plugin_host/context.hpp"
#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::plugins::lifecycle {

/// `root_context` must outlive the returned operation.
/// Loads `library_path` on a "vorn-plugin-dlopen" thread started from the
/// runtime's blocking pool and registers the plugin and its routes. The
/// caller holds the registry lock (and, for one id, its lifecycle lock).
/// Refused: a parked id (the directory name before the open), and the
/// plugin's own id, as soon as its metadata is read and before create, when
/// it is parked, loaded or being loaded by another load; the library is then
/// closed without any instance made. Returns the plugin's own id.
[[nodiscard]] rt::Awaitable<Result<std::string, plugin_api::PluginError>> load_plugin_from_library(
    registry::PluginRegistry& registry, std::filesystem::path library_path, const PluginContext& root_context);

/// The same load for the runtime paths (reload, first install, rollback):
/// the registry lock is taken for the parked check, released while the
/// library opens and the plugin initialises (so it may call the
/// dispatcher), taken by the load thread to admit the plugin's id before
/// create, and taken again to register the routes. The caller holds no registry
/// lock (it may hold the id's lifecycle lock).
[[nodiscard]] rt::Awaitable<Result<std::string, plugin_api::PluginError>> load_plugin_from_library_unlocked(
    std::shared_ptr<registry::SharedPluginRegistry> registry, std::filesystem::path library_path,
    const PluginContext& root_context);

}  // namespace vorn::plugins::lifecycle
