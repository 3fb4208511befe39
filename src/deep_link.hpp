#pragma once
// Deep links delivered by the desktop (module `deep_link`). Only the setup
// hook's entry point exists so far.

#include "vorn/shell/app_handle.hpp"

namespace vorn::deep_link {

/// Installs the deep-link handler. Not built yet: installs nothing.
void register_deep_link_handler(shell::AppHandle& app);

}  // namespace vorn::deep_link
