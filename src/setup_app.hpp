#pragma once
// The setup hook: runs once on the main thread when the event loop is ready,
// after the window "main" exists.

#include <string>

#include "vorn/base/result.hpp"
#include "vorn/shell/app_handle.hpp"

namespace vorn {

/// An error ends start-up (the shell panics "Failed to setup app: " + text).
[[nodiscard]] Result<void, std::string> setup_app(shell::AppHandle& app);

}  // namespace vorn
