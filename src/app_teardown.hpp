#pragma once
// Module `app_teardown` (log target "Vorn::app_teardown"): the one order in
// which the application ends. Run once on the GTK thread after the event
// loop has ended (the shell's Exit run event), before the shell goes and,
// for a restart, before the process is replaced:
//
//   1. the runtime's tasks are stopped and drained (Runtime::shutdown,
//      bounded; what it gives up on is logged), so no task holds a handle
//      to the application, a plugin or a service any more;
//   2. every loaded plugin is shut down (shutdown(), under its lock), its
//      event handlers and capabilities are removed, and its instance is
//      destroyed and its library closed;
//   3. the process-wide plugin host slot and the log's web-view sink are
//      emptied (the sink refers to the application);
//   4. the shell's managed state is destroyed, newest registration first.
//
// Everything that holds the application, a plugin or a service without
// owning it (runtime tasks, plugin threads, the log sink) has ended by the
// step that destroys what it holds. An exit request runs step 1 and every
// plugin's shutdown() (within the exit limit, exit_shutdown.hpp) before
// this: step 2 then shuts no plugin down a second time, and while a
// shutdown() still runs past the limit this is not run at all (the process
// ends at once). The signal listeners end the process without it.

#include <memory>

#include "vorn/shell/app_handle.hpp"

namespace vorn::app_teardown {

enum class TeardownOutcome {
  Complete,
  /// A task left running by the runtime's bounded shutdown still holds the
  /// plugin registry, or a command still runs in a plugin: plugins and
  /// state were kept (nothing under running code is freed). The caller
  /// must end the process at once, before the shell goes.
  LeftRunning,
};

/// Step 2 alone: true when every plugin was shut down and unloaded; false
/// (logged) when the registry is held by a task that did not stop or a
/// plugin has commands in flight, and the plugins stay loaded.
[[nodiscard]] bool shut_down_and_unload_plugins(shell::AppHandle& app);

/// All four steps, in order. GTK thread, after the event loop has ended.
[[nodiscard]] TeardownOutcome tear_down(shell::AppHandle& app);

}  // namespace vorn::app_teardown
