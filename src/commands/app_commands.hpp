#pragma once
// The two bodies the dispatcher answers itself.

#include <memory>

#include "commands/dispatcher.hpp"
#include "plugin_host/boot.hpp"

namespace vorn::commands {

/// The current value of the ready flag.
[[nodiscard]] Outcome is_plugin_system_ready(const std::shared_ptr<plugins::boot::PluginSystemReady>& ready);

/// {"platform","arch","identifier","pluginApiVersion"} of this host.
[[nodiscard]] Outcome get_platform_info();

}  // namespace vorn::commands
