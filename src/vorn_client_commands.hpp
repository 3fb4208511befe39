#pragma once
// The media-server client's start and commands (module `vorn_client_commands`).
// Only the setup hook's entry point exists so far.

#include <string>

#include "vorn/base/result.hpp"
#include "vorn/shell/app_handle.hpp"

namespace vorn::vorn_client_commands {

/// Creates the client, starts discovery and registers VornClientState. Not
/// built yet: fails, so VornClientState stays unregistered.
[[nodiscard]] Result<void, std::string> init_vorn_client(shell::AppHandle& app);

}  // namespace vorn::vorn_client_commands
