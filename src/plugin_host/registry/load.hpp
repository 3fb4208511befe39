#pragma once
// Loading every plugin once at start (log target
// "Vorn::plugins::registry::load"): the plugins linked into the host, then
// the installed plugins of the store in load order, each library on its own
// "vorn-plugin-dlopen" thread, then post_init on every loaded plugin.
//
// Before each risky step a journal step is saved, so a start that dies
// inside a plugin can be pinned on it at the next start. The journal's host
// phase moves loading_plugins -> post_init -> webview_ready -> complete, each
// saved. A single plugin's failure is recorded in the store and never stops
// the start; every save result here is discarded.

#include <memory>

#include <vorn/runtime/awaitable.hpp>

#include "plugin_host/context.hpp"
#include "plugin_store/plugin_store.hpp"
#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::plugins::registry {

/// The whole start-up load, on a registry the caller has locked and a store
/// the caller holds exclusively (both must outlive the call). With
/// `safe_mode` nothing is loaded; the journal still walks to complete.
/// Never fails.
[[nodiscard]] rt::Awaitable<void> load_all_plugins(PluginRegistry& registry, PluginContext root_context,
                                                   PluginStore& store, bool safe_mode);

/// The same, taking the registry's lock first and holding it throughout, so
/// no plugin command is routed until loading and post-init are over.
[[nodiscard]] rt::Awaitable<void> load_all_plugins_blocking(std::shared_ptr<SharedPluginRegistry> registry,
                                                            PluginContext root_context, PluginStore& store,
                                                            bool safe_mode);

}  // namespace vorn::plugins::registry
