#include "commands/command_table.hpp"

#include <vector>

#include "commands/app_commands.hpp"
#include "commands/diagnostic_file.hpp"
#include "commands/read_file_base64.hpp"
#include "commands/settings_commands.hpp"
#include "commands/system_diagnostic.hpp"
#include "plugins/boot.hpp"
#include "plugins/boot_cli.hpp"
#include "plugins/boot_journal.hpp"
#include "plugins/plugin_store.hpp"
#include "plugins/register_from_disk_command.hpp"

namespace vorn::commands {

namespace {

using plugins::PluginStoreMutex;
using plugins::boot::PluginSystemReady;
using std::string;

std::vector<Command> build_table() {
  // One row per command: name, body, parameters in the order they are taken.
  return {
      sync_command("get_app_environment", get_app_environment, App{"app"}),
      sync_command("get_device_ui_mode", get_device_ui_mode, App{"app"}),
      sync_command("save_appearance_settings", save_appearance_settings,
                   App{"appHandle"}, Arg<string>{"theme"}, Arg<string>{"colorScheme"}),
      sync_command("set_window_background_color", set_window_background_color,
                   CallingWindow{}, Arg<double>{"red"}, Arg<double>{"green"}, Arg<double>{"blue"}),
      sync_command("write_diagnostic_file", write_diagnostic_file,
                   App{"app"}, Arg<string>{"filename"}, Arg<string>{"content"}),
      sync_command("collect_system_diagnostic", collect_system_diagnostic, App{"app"}),
      sync_command("restart_app", restart_app, App{"appHandle"}),
      sync_command("is_plugin_system_ready", is_plugin_system_ready, State<PluginSystemReady>{"ready"}),
      sync_command("register_plugins_from_disk", plugins::register_plugins_from_disk,
                   State<PluginStoreMutex>{"registryState"}),
      sync_command("get_safe_mode_state", plugins::boot_journal::get_safe_mode_state,
                   State<plugins::boot_cli::BootCliOptions>{"bootCli"}, App{"appHandle"}),
      sync_command("clear_safe_mode", plugins::boot_journal::clear_safe_mode,
                   State<PluginStoreMutex>{"registryState"}, App{"appHandle"}),
      sync_command("get_platform_info", get_platform_info),
      async_command("read_file_base64", read_file_base64, Arg<string>{"path"}),
  };
}

}  // namespace

std::span<const Command> command_table() {
  static const std::vector<Command> table = build_table();
  return table;
}

bool invoke_handler(shell::AppHandle& app, shell::Invoke& invoke) {
  return dispatch(command_table(), app, invoke);
}

}  // namespace vorn::commands
