#include "plugins/boot.hpp"

namespace vorn::plugins::boot {

void start_plugin_system(shell::AppHandle&, PluginSystemStart) {}

}  // namespace vorn::plugins::boot
