#pragma once
// What an exit request does (module `app_builder`, log target
// "Vorn::app_builder"): either the process stays resident in the tray, or
// every plugin is shut down on a thread of its own while the GTK thread
// waits for it at most rt::kExitWait, and the exit goes on.
//
// The thread has its own runtime, so the pass depends neither on the GTK
// thread nor on the shared runtime's workers. A plugin still inside
// shutdown() when the wait ends must keep its library and state: the Exit
// run event asks exit_shutdown_left_running and then skips the teardown;
// the process ends (or restarts) right after without freeing anything.
//
// The wait is rt::kExitWait (6 s); tests of the program shorten it with the
// environment variable VORN_EXIT_WAIT_MS (milliseconds), and the time-out
// line shows the value in force.
//
// Threads: on_exit_requested and exit_shutdown_left_running on the GTK
// thread; exit_shutdown_thread is the body of the detached thread.

#include <memory>
#include <string>

#include "plugin_host/registry/plugin_registry.hpp"
#include "vorn/runtime/channel.hpp"
#include "vorn/shell/core/app_handle.hpp"
#include "vorn/shell/core/builder.hpp"

namespace vorn::app_builder {

/// What the shutdown thread sends when its pass is over.
struct ExitShutdownDone {};

/// The body of the exit-time shutdown thread: builds a runtime of its own,
/// runs the registry's shutdown of every plugin on it (the registry lock is
/// released around each plugin's shutdown()), logs "✅ All plugins shut down
/// successfully", lets go of the runtime and the registry, then sends `done`
/// (ignored when nobody waits any more). When the runtime cannot be built
/// the thread ends by a panic and the waiter sees the channel close.
void exit_shutdown_thread(std::shared_ptr<plugins::registry::SharedPluginRegistry> registry,
                          rt::OneshotSender<ExitShutdownDone> done);

/// The ExitRequested run event: kept resident when the application lives in
/// the tray (no exit code, in server mode, not shutting down); otherwise
/// "🛑 Exit requested, shutting down plugins...", `shutting_down` set (a
/// signal from now on is absorbed), hand-overs of later launches stopped, a
/// marketplace download cancelled, the global runtime's tasks stopped
/// (Runtime::shutdown, bounded), and the plugins shut down as above within
/// rt::kExitWait. When the shutdown thread cannot be started the exit goes
/// on without it and the teardown shuts the plugins down (logged).
void on_exit_requested(shell::AppHandle& app, shell::RunEvent& event);

/// True when an exit-time pass timed out: plugin code may still run, so
/// nothing of the plugins or the application may be freed.
[[nodiscard]] bool exit_shutdown_left_running(shell::AppHandle& app);

}  // namespace vorn::app_builder
