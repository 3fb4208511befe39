#pragma once
// Exit, signals and the clean-up of leftover download-helper processes
// (module `shutdown`). Only the setup hook's entry points exist so far.

#include "vorn/shell/app_handle.hpp"

namespace vorn::shutdown {

/// Starts the start-up clean-up task. Not built yet: starts nothing.
void start_startup_cleanup(shell::AppHandle& app);

/// Installs the SIGTERM and SIGINT listeners. Not built yet: installs nothing.
void register_shutdown_signal_handlers(shell::AppHandle& app);

}  // namespace vorn::shutdown
