#include "commands/app_commands.hpp"

#include "vorn/plugin_api/plugin_interface.h"

namespace vorn::commands {

Outcome is_plugin_system_ready(const std::shared_ptr<plugins::boot::PluginSystemReady>& ready) {
  return ready->get();
}

Outcome get_platform_info() {
  Json info;
  info["platform"] = "linux";
  info["arch"] = "x64";
  info["identifier"] = "linux-x64";
  info["pluginApiVersion"] = static_cast<uint32_t>(VORN_PLUGIN_API_VERSION);
  return info;
}

}  // namespace vorn::commands
