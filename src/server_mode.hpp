#pragma once
// Server mode and the tray (module `server_mode`). Only the setup hook's
// entry point exists so far.

#include "vorn/shell/app_handle.hpp"

namespace vorn::server_mode {

/// Creates ServerModeState and, with "closeToTray" set, the tray. Not built
/// yet: registers nothing.
void init_server_mode(shell::AppHandle& app);

}  // namespace vorn::server_mode
