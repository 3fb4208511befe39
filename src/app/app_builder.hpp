#pragma once
// Assembles the one application object of the process and runs it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/shell/plugins/addons.hpp"
#include "vorn/shell/core/builder.hpp"

namespace vorn::app_builder {

/// Registers the shell plugins in their fixed order, configures logging,
/// installs the setup hook, dispatcher, "vorn-pin" scheme and the menu and
/// window handlers, assembles the context on an 8 MiB-stack thread, builds
/// the application and runs its event loop. Call once, on the main thread.
/// Returns an error only when building fails.
[[nodiscard]] Result<void, std::string> build_and_run_app();

/// Where the single-instance and deep-link plugins look; tests set their own.
struct ShellPluginSettings {
  /// The single-instance socket's folder; empty: the shipped one
  /// (shell::default_instance_folder()).
  std::filesystem::path instance_folder;
  /// Runs when this launch was handed to the running instance; empty: the
  /// process ends with code 0 (no window was opened).
  std::function<void()> on_handed_over;
  /// The deep-link service's launch arguments; empty: this process's.
  std::optional<std::vector<std::string>> launch_args;
  /// What the opener starts programs with; empty: the desktop's.
  std::optional<shell::Launcher> launcher;
};

/// Registers the 13 shell plugins in their fixed order ("single-instance",
/// "log", "opener", "deep-link", "http", "dialog", "process", "auth-session",
/// "store", "playback-queue", "oauth", "updater", "global-shortcut"). A
/// plugin whose behaviour is not built yet ("global-shortcut") refuses each
/// command with
/// "plugin NAME has no command CMD in this build". "single-instance" claims
/// the instance when the application is built: a later launch reaches
/// deep_link::on_second_instance and the deep-link service in this one.
void register_shell_plugins(shell::AppBuilder& builder, ShellPluginSettings settings = {});

/// Installs the setup hook, the dispatcher of the application's commands,
/// the "vorn-pin" scheme (one runtime task per request), the menu handler
/// (item ids to reveal_log_file) and the window handler (a close request of
/// "main" may enter server mode instead).
void install_handlers(shell::AppBuilder& builder);

/// Runs `make` on a thread with an 8 MiB stack and returns its result. Panics
/// "unable to create thread with 8MiB stack" when the thread cannot start; a
/// panic inside `make` writes one line to standard error and exits with 101.
[[nodiscard]] shell::AppContext create_context_on_thread(
    std::function<shell::AppContext()> make);

/// The run-event callback installed by build_and_run_app. On ExitRequested
/// it keeps the application resident in the tray or shuts the plugins down
/// within the exit limit (exit_shutdown.hpp). On the Exit event (the event
/// loop has ended) it runs the teardown (app_teardown.hpp) and restores
/// standard error, before the shell goes or restarts the program; when a
/// plugin is still inside its shutdown() it ends the process instead.
void on_run_event(shell::AppHandle& app, shell::RunEvent& event);

}  // namespace vorn::app_builder
