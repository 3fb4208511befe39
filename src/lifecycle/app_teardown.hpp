#pragma once
// Module `app_teardown` (log target "Vorn::app_teardown"): the one order in
// which the application ends. Run once on the GTK thread after the event
// loop has ended (the shell's Exit run event), before the process ends or,
// for a restart, is replaced:
//
//   1. the runtime's tasks are stopped and drained (Runtime::shutdown,
//      bounded; what it gives up on is logged and reported);
//   2. every loaded plugin that has not been shut down yet is (shutdown(),
//      under its lock) — normally the exit request's pass did it already;
//   3. the log's web-view sink is emptied (it posts to the event loop that
//      has ended).
//
// Nothing else runs plugin code after step 2: no instance is destroyed, no
// library closed, no managed state freed. The process is about to end, and
// a plugin's destructor, or a plugin thread still at work, has no limit; so
// the caller ends the process right after (app_builder: `_exit` once the
// log and the tee are flushed, or the restart's exec), before the shell and
// its state would be destroyed. An unload while running (disable, reload,
// uninstall) is what destroys instances and closes libraries.
//
// An exit request runs step 1 and every plugin's shutdown() within the exit
// limit (exit_shutdown.hpp) before this; while a shutdown() still runs past
// the limit, this is not run at all. The signal listeners end the process
// without it.

#include "vorn/shell/core/app_handle.hpp"

namespace vorn::app_teardown {

/// All three steps, in order. GTK thread, after the event loop has ended.
void tear_down(shell::AppHandle& app);

}  // namespace vorn::app_teardown
