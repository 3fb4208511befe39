#pragma once
// Library enrichment on the host side (module `enrichment`, log target
// "Vorn::enrichment"). Matching and analysis belong to the media-server
// plugin ("vorn-server"): the host starts no listener of its own, and its two
// commands reach the plugin's pipeline through the registry's routes
// "plugin:vorn-server:run_pipeline_catchup" and
// "plugin:vorn-server:get_pipeline_status", with no time limit and no
// strikes.
//
// The registry lock is held only to take the route and its in-flight token;
// the plugin command runs without it (the token keeps the plugin loaded
// until the reply is in), so a pipeline command that itself calls other
// plugins completes instead of waiting on the lock it was called under.

#include <memory>
#include <optional>
#include <string>

#include <vorn/base/result.hpp>
#include <vorn/plugin_api/json.hpp>
#include <vorn/runtime/awaitable.hpp>

#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::enrichment {

using EnrichmentReply = Result<plugin_api::JsonValue, std::string>;

/// Starts nothing. With the host-enrichment switch on it says so in the log,
/// so a user who turned it on sees where the work happens instead.
void start_host_enrichment_listener(shell::AppHandle& app, bool enabled);

/// Asks the pipeline to catch up, for one library (sent as {"library_id"})
/// or for all ({}); gives the plugin's reply unchanged. Fails with
/// "run_pipeline_catchup not available" when the route is not there, or
/// with the command's own error text.
[[nodiscard]] rt::Awaitable<EnrichmentReply> trigger_enrichment_catchup(
    std::shared_ptr<plugins::registry::SharedPluginRegistry> registry, std::optional<std::string> library_id);

/// The pipeline's matching progress as {"active", "completed", "total"}.
/// Fails with "get_pipeline_status not available" or the command's error.
[[nodiscard]] rt::Awaitable<EnrichmentReply> get_enrichment_status(
    std::shared_ptr<plugins::registry::SharedPluginRegistry> registry);

/// `EnrichmentStatus` from a status reply: reads only
/// pipeline.matching.{active, pending, completed, total}; missing or
/// mistyped members count as false and 0. While matching is not active the
/// completed count is total minus pending (never below 0); a total of 0 is
/// completed plus pending.
[[nodiscard]] plugin_api::JsonValue enrichment_status(const plugin_api::JsonValue& reply);

}  // namespace vorn::enrichment
