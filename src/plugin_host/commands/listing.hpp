#pragma once
// What the registry has loaded, for the interface (log target
// "Vorn::plugins::commands::invoke"): ids, and the metadata of one or all
// loaded plugins written as parsed records, never the plugin's own text.

#include <memory>
#include <string>

#include <vorn/base/result.hpp>
#include <vorn/plugin_api/json.hpp>
#include <vorn/runtime/awaitable.hpp>

#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::plugins::commands {

using ListingReply = Result<plugin_api::JsonValue, std::string>;

[[nodiscard]] rt::Awaitable<ListingReply> list_plugins_with_metadata(
    std::shared_ptr<registry::SharedPluginRegistry> registry);
/// No id check; "Plugin not found: <id>" when there is no metadata.
[[nodiscard]] rt::Awaitable<ListingReply> get_plugin_metadata(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                              std::string plugin_id);
[[nodiscard]] rt::Awaitable<ListingReply> list_plugins(std::shared_ptr<registry::SharedPluginRegistry> registry);

}  // namespace vorn::plugins::commands
