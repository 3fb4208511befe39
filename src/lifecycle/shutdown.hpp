#pragma once
// Module `shutdown` (log target "Vorn::shutdown"): the SIGTERM, SIGINT and
// SIGHUP listeners, the start of the start-up clean-up of leftover download-helper
// processes, and ending the process on purpose.

#include "download_plugin_cleanup.hpp"
#include "vorn/shell/core/app_handle.hpp"

namespace vorn::shutdown {

/// Registers StartupCleanupDone as managed state and runs
/// initialize::startup_cleanup on the global runtime's blocking pool; a
/// failure is logged ("🛑 Startup cleanup failed: ..."). StartupCleanupDone
/// is signalled when it ends, whatever the outcome.
void start_startup_cleanup(shell::AppHandle& app);
/// The same with another pattern, ports or tools (tests).
void start_startup_cleanup(shell::AppHandle& app, download_plugin_cleanup::HelperCleanup cleanup);

/// Takes SIGTERM, SIGINT and SIGHUP over (at once, so none is lost in
/// between) and starts their listener tasks on the global runtime. Each acts
/// on its first signal that finds no exit under way (it sets
/// `shutting_down`): the warn line, every plugin shut down without a time
/// limit, "✅ All plugins shut down successfully", and the process ends with
/// code 0. A delivery during another exit, and every later one, is
/// absorbed, also once the runtime's tasks have stopped: the signals never
/// get their default action back. `app` must outlive the tasks (the
/// process ends before the application is destroyed).
void register_shutdown_signal_handlers(shell::AppHandle& app);

/// Ends the process with `code` without running anything more: no
/// destructor or exit handler runs against threads still at work, and the
/// lines written so far reach the log and standard error (the tee is
/// drained first).
[[noreturn]] void end_process_now(int code);

}  // namespace vorn::shutdown
