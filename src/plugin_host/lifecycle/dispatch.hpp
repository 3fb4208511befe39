#pragma once
// Running a plugin command by its route for the host's own callers (the
// download worker and controls, the enrichment commands, the local server
// id): no time limit, no strikes (log target
// "Vorn::plugins::registry::dispatch").
//
// The registry lock is held only to take the route and its in-flight token;
// the command runs without it, so a command reached this way may itself call
// other plugins. A handler that throws fails the call with
// "Plugin '<id>' panicked: <text>".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/base/result.hpp>
#include <vorn/plugin_api/plugin_api.hpp>
#include <vorn/runtime/awaitable.hpp>

#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::plugins::lifecycle {

using CommandResult = Result<plugin_api::JsonValue, plugin_api::PluginError>;

/// "Command not found: <command> (plugin: <id>)".
[[nodiscard]] std::string command_not_found_text(std::string_view command, std::string_view plugin_id);
/// "Plugin '<id>' panicked: <text>".
[[nodiscard]] std::string command_panicked_text(std::string_view plugin_id, std::string_view panic_text);
/// A reply text as JSON, or "Plugin returned invalid JSON: <reader's message>".
[[nodiscard]] CommandResult parse_plugin_reply(std::string_view reply);

/// Asked once the route is taken, right before the plugin's code runs: false
/// when the caller no longer wants the call (its work was cancelled while it
/// waited for the lock). Runs with no lock held.
using ProceedCheck = std::function<bool()>;

/// The answer when the ProceedCheck said no: the plugin was not called.
inline constexpr std::string_view kCallNotStartedText = "Command not run: it was cancelled before it started";

/// Takes the route under the registry lock, releases the lock, runs the
/// command and releases the token. A missing route logs the plugin's
/// registered commands and fails with command_not_found_text.
[[nodiscard]] rt::Awaitable<CommandResult> dispatch_plugin_command(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                                   std::string plugin_id, std::string command,
                                                                   plugin_api::JsonValue args, ProceedCheck proceed = {});

/// Takes the route of `plugin_id`'s `command` under the registry lock, lets
/// the lock go, runs the command with `args` and releases the token; nothing
/// when there is no such route (the caller gives its own answer).
[[nodiscard]] rt::Awaitable<std::optional<CommandResult>> run_command_route(
    std::shared_ptr<registry::SharedPluginRegistry> registry, std::string plugin_id, std::string command,
    plugin_api::JsonValue args, ProceedCheck proceed = {});

/// Runs the token's command with `args` (written as compact JSON text): a
/// sync handler on this thread, an async one awaited here. The token stays
/// held until the command is done.
[[nodiscard]] rt::Awaitable<CommandResult> execute_plugin_command(const registry::InFlightToken& token,
                                                                  plugin_api::JsonValue args);

}  // namespace vorn::plugins::lifecycle
