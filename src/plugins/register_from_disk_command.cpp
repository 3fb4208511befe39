/*
 * Runs the store's disk registration while holding its lock and returns the resulting ids as JSON.
 */
#include "plugins/register_from_disk_command.hpp"

#include <fmt/format.h>

namespace vorn::plugins {

Result<nlohmann::json, std::string> register_plugins_from_disk(const SharedPluginStore& registry_state) {
  auto guard = registry_state->lock();
  if (!guard) {
    // The ordered object keeps insertion order, so "code" precedes "message" in the error text.
    nlohmann::ordered_json err = nlohmann::ordered_json::object();
    err["code"] = "lock";
    err["message"] = fmt::format("Failed to lock registry: {}", rt::PoisonError::detail());
    return fail(err.dump());
  }
  VORN_TRY(auto ids, (*guard)->register_from_disk());
  return nlohmann::json(ids);
}

}  // namespace vorn::plugins
