#pragma once
// The "auth-session" shell plugin: in-app authentication sessions, which
// this platform does not have. Its one command, "plugin:auth-session|start",
// always fails with a fixed message once its arguments have been read.

#include "vorn/shell/core/plugin.hpp"

namespace vorn::auth_session {

inline constexpr const char* kPluginName = "auth-session";
inline constexpr const char* kUnavailableText =
    "In-app auth sessions are only available on Apple and Android platforms";

/// The router: serves "start" only (false for any other command).
bool auth_session_router(shell::Invoke& invoke);

/// The plugin object, named "auth-session", with only its router.
[[nodiscard]] shell::ShellPlugin build_auth_session_plugin();

}  // namespace vorn::auth_session
