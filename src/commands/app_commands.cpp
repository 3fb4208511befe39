/*
 * Answers two queries from state already in the process: one reads the ready flag without waiting
 * for it, the other builds a JSON object from the host platform record.
 */
#include "commands/app_commands.hpp"

#include "install/installed_payload.hpp"
#include "vorn/plugin_api/plugin_interface.h"

namespace vorn::commands {

Outcome is_plugin_system_ready(const std::shared_ptr<plugins::boot::PluginSystemReady>& ready) {
  return ready->get();
}

Outcome get_platform_info() {
  const plugins::HostPlatform host = plugins::host_platform();
  Json info;
  info["platform"] = host.platform;
  info["arch"] = host.arch;
  info["identifier"] = host.key;
  info["pluginApiVersion"] = static_cast<uint32_t>(VORN_PLUGIN_API_VERSION);
  return info;
}

}  // namespace vorn::commands
