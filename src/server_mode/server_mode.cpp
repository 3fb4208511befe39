#include "server_mode/server_mode.hpp"

#include <memory>

namespace vorn::server_mode {

// Until the tray exists, the state is registered with close-to-tray off, so
// every close goes ahead and exit handling can read the flags.
void init_server_mode(shell::AppHandle& app) { app.manage(std::make_shared<ServerModeState>()); }

bool enter_server_mode(shell::AppHandle&) { return false; }

void restore_from_server_mode(shell::AppHandle&) {}

}  // namespace vorn::server_mode
