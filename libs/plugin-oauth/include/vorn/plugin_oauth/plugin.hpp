#pragma once
// The "oauth" shell plugin: loopback OAuth callback servers for the page's
// sign-in flows. "plugin:oauth|start" opens one and answers its port;
// "plugin:oauth|cancel" stops one by its port. Both run at once on the
// thread that delivers the call. See server.hpp for the server itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vorn/base/result.hpp"
#include "vorn/plugin_oauth/config.hpp"
#include "vorn/plugin_oauth/server.hpp"
#include "vorn/shell/core/plugin.hpp"

namespace vorn::shell {
class AppHandle;
class Window;
}  // namespace vorn::shell

namespace vorn::plugin_oauth {

inline constexpr const char* kPluginName = "oauth";

/// "start": completes the configuration (a missing `response` is taken
/// from the application's plugin configuration "oauth" when that is a JSON
/// string), refuses a `redirect_uri` with control characters, and starts a
/// server that reports to `window`. Returns the port or the error's text.
[[nodiscard]] Result<std::uint16_t, std::string> oauth_start_command(shell::AppHandle& app,
                                                                    std::shared_ptr<shell::Window> window,
                                                                    std::optional<OauthConfig> config,
                                                                    const ServerOptions& options = {});

/// "cancel": sends the stop marker to the server on `port`.
[[nodiscard]] Result<void, std::string> oauth_cancel_command(std::uint16_t port);

/// Serves "start" (argument "config", optional) and "cancel" (argument
/// "port", required); false for any other command.
bool oauth_router(shell::Invoke& invoke, const ServerOptions& options = {});

/// The plugin object named "oauth", with only its router.
[[nodiscard]] shell::ShellPlugin build_oauth_plugin(ServerOptions options = {});

}  // namespace vorn::plugin_oauth
