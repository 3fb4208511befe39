/*
 * Answers the one command with a fixed failure: the router matches the name and starts a task,
 * which ends with the text without looking at its arguments.
 */
#include "auth_session.hpp"

#include <optional>
#include <string>

#include "commands/dispatcher.hpp"

namespace vorn::auth_session {

namespace {

rt::Awaitable<commands::Outcome> start(std::string /*auth_url*/, std::string /*callback_url_scheme*/,
                                       std::optional<bool> /*ephemeral*/) {
  co_return commands::fail_text(kUnavailableText);
}

}  // namespace

bool auth_session_router(shell::Invoke& invoke) {
  using commands::Arg;
  using commands::OptArg;
  if (invoke.plugin_command != "start") return false;
  // The argument descriptions stand in the order of start's parameters; only "ephemeral" is
  // optional.
  commands::run_plugin_command_task(invoke, "start", start, Arg<std::string>{"authUrl"},
                                    Arg<std::string>{"callbackUrlScheme"}, OptArg<bool>{"ephemeral"});
  return true;
}

shell::ShellPlugin build_auth_session_plugin() {
  return shell::ShellPlugin{.name = kPluginName, .handle = auth_session_router, .init = {}};
}

}  // namespace vorn::auth_session
