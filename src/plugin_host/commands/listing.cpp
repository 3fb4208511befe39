/*
 * Reads the registry under its async lock and turns what it finds into JSON replies: an array of
 * ids, an array of metadata records, or a single record. An empty registry gives an empty array,
 * but asking for the metadata of an unknown id is an error.
 */
#include "plugin_host/commands/listing.hpp"

#include <vorn/json/json.hpp>
#include <vorn/log/log.hpp>

namespace vorn::plugins::commands {

namespace {
const vorn::log::Logger kListingLog("Vorn::plugins::commands::invoke");
}

rt::Awaitable<ListingReply> list_plugins_with_metadata(std::shared_ptr<registry::SharedPluginRegistry> registry) {
  auto guard = co_await registry->lock();
  std::vector<PluginMetadata> metadata;
  for (const auto& id : guard->list_loaded_plugin_ids()) {
    // An id without metadata is left out, so this list can be shorter than the one from
    // list_plugins.
    if (auto meta = guard->plugin_metadata(id)) metadata.push_back(std::move(*meta));
  }
  kListingLog.info("📋 Frontend requested plugin list with metadata: {} plugins", metadata.size());
  plugin_api::JsonValue out = plugin_api::JsonValue::array();
  for (const auto& meta : metadata) {
    auto value = json::to_value(meta);
    // One record that cannot be written as JSON fails the whole reply; no partial list is sent.
    if (!value) co_return fail(value.error().text());
    out.push_back(std::move(*value));
  }
  co_return out;
}

rt::Awaitable<ListingReply> get_plugin_metadata(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                std::string plugin_id) {
  // Declared outside the block so that the record outlives the guard and is serialised with the
  // registry unlocked.
  std::optional<PluginMetadata> meta;
  {
    auto guard = co_await registry->lock();
    meta = guard->plugin_metadata(plugin_id);
  }
  if (!meta) co_return fail("Plugin not found: " + plugin_id);
  auto value = json::to_value(*meta);
  if (!value) co_return fail(value.error().text());
  co_return std::move(*value);
}

rt::Awaitable<ListingReply> list_plugins(std::shared_ptr<registry::SharedPluginRegistry> registry) {
  auto guard = co_await registry->lock();
  auto ids = guard->list_loaded_plugin_ids();
  kListingLog.info("📋 Frontend requested plugin list: {}", registry::debug_list(ids));
  plugin_api::JsonValue out = plugin_api::JsonValue::array();
  for (auto& id : ids) out.push_back(std::move(id));
  co_return out;
}

}  // namespace vorn::plugins::commands
