#pragma once
// The shell's built-in plugins: app, event, menu, path, resources, tray,
// webview and window. Every application has them; they are not registered
// through the builder and are not among plugin_names(). Their commands and
// JSON forms are listed in web/README.md.

#include <vector>

#include "vorn/shell/core/plugin.hpp"

namespace vorn::shell {

/// The version of this shell ("plugin:app|shell_version").
inline constexpr const char* kShellVersion = "1.0.0";

/// The built-in plugins in a fixed order.
[[nodiscard]] std::vector<ShellPlugin> builtin_plugins();

}  // namespace vorn::shell
