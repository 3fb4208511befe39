/*
 * Scans and registers under one hold of the store's lock, kept until the ids are turned into JSON;
 * a poisoned lock ends the command before any scan.
 */
#include "plugin_store/register_from_disk_command.hpp"

#include "plugin_host/registry/command_error.hpp"

namespace vorn::plugins {

Result<nlohmann::json, std::string> register_plugins_from_disk(const SharedPluginStore& registry_state) {
  auto guard = registry_state->lock();
  if (!guard) return fail(plugin_error_to_ipc(registry_lock_error(rt::PoisonError::detail())));
  VORN_TRY(auto ids, (*guard)->register_from_disk());
  return nlohmann::json(ids);
}

}  // namespace vorn::plugins
