/*
 * Runs one plugin command for a host caller and turns whatever the handler does into a single
 * CommandResult. A call takes the route under the registry lock, lets go of the lock, runs the
 * handler while an in-flight token is held, and parses the reply text as JSON. The token is
 * released before the result reaches the caller. A missing route travels upwards as an empty
 * optional, which the outermost coroutine turns into a logged warning and a "Command not found"
 * error.
 */
#include "plugin_host/lifecycle/dispatch.hpp"

#include <vorn/json/parse.hpp>
#include <vorn/log/log.hpp>

#include "plugin_host/registry/await_async.hpp"
#include "plugin_host/registry/panic_guard.hpp"

namespace vorn::plugins::lifecycle {

using plugin_api::PluginError;

namespace {
const vorn::log::Logger kDispatchLog("Vorn::plugins::registry::dispatch");
}

std::string command_not_found_text(std::string_view command, std::string_view plugin_id) {
  return "Command not found: " + std::string(command) + " (plugin: " + std::string(plugin_id) + ")";
}

std::string command_panicked_text(std::string_view plugin_id, std::string_view panic_text) {
  return "Plugin '" + std::string(plugin_id) + "' panicked: " + std::string(panic_text);
}

// The reply has to be JSON text, even for a bare string: "done" with its quotes parses, while done
// without them gives the invalid JSON error.
CommandResult parse_plugin_reply(std::string_view reply) {
  auto parsed = json::parse_ordered(reply);
  if (!parsed) return fail(PluginError::message("Plugin returned invalid JSON: " + parsed.error().text()));
  return std::move(*parsed);
}

// Holds the token by reference, so the caller must keep it alive and unreleased until this
// coroutine has finished.
rt::Awaitable<CommandResult> execute_plugin_command(const registry::InFlightToken& token, plugin_api::JsonValue args) {
  const std::string text = args.dump();
  const auto& command = token.command();
  if (const auto* sync = std::get_if<plugin_api::SyncHandler>(&command.handler)) {
    // Two layers of failure: the outer one is a throw caught by the guard and reported as a panic,
    // the inner one is the handler's own error, passed on unchanged.
    auto reply = registry::call_guarded([&] { return (*sync)(text); });
    if (!reply) co_return fail(PluginError::message(command_panicked_text(token.plugin_id(), reply.error())));
    if (!*reply) co_return fail(std::move(reply->error()));
    co_return parse_plugin_reply(**reply);
  }
  const auto& async = std::get<plugin_api::AsyncHandler>(command.handler);
  auto started = registry::call_guarded([&] { return async(text); });
  if (!started) co_return fail(PluginError::message(command_panicked_text(token.plugin_id(), started.error())));
  // An asynchronous handler can fail as a panic twice: while starting, handled above, and while
  // its result is awaited, handled here.
  auto reply = co_await registry::await_async(std::move(*started));
  if (!reply) co_return fail(PluginError::message(command_panicked_text(token.plugin_id(), reply.error())));
  if (!*reply) co_return fail(std::move(reply->error()));
  co_return parse_plugin_reply(**reply);
}

rt::Awaitable<std::optional<CommandResult>> run_command_route(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                             std::string plugin_id, std::string command,
                                                             plugin_api::JsonValue args, ProceedCheck proceed) {
  std::optional<registry::InFlightToken> token;
  {
    // The lock is held only for the lookup: taken at once when free.
    std::optional<registry::SharedPluginRegistry::Guard> guard = registry->try_lock();
    if (!guard) guard.emplace(co_await registry->lock());
    token = (*guard)->acquire_command_route(registry::route_key(plugin_id, command));
  }
  // Empty means that no route was found and nothing ran; a command that ran and failed comes back
  // as a filled optional holding an error.
  if (!token) co_return std::nullopt;
  // Asked after any wait for the lock and just before the handler would start; an empty check lets
  // the call go on.
  if (proceed && !proceed()) {
    token->release();
    co_return std::optional<CommandResult>(fail(PluginError::message(std::string(kCallNotStartedText))));
  }
  // Placeholder, overwritten by the await below; it is declared out here to outlive the inner
  // block.
  CommandResult result = fail(PluginError::message(std::string()));
  {
    // Named, not a temporary of the co_await expression: its frame, which
    // holds what the plugin's code made for the call, ends with this block,
    // before the token is released.
    auto running = execute_plugin_command(*token, std::move(args));
    result = co_await std::move(running);
  }
  token->release();
  co_return std::optional<CommandResult>(std::move(result));
}

rt::Awaitable<CommandResult> dispatch_plugin_command(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                     std::string plugin_id, std::string command,
                                                     plugin_api::JsonValue args, ProceedCheck proceed) {
  // The registry, id and command are copied because the not-found path below still needs them.
  auto running = run_command_route(registry, plugin_id, command, std::move(args), std::move(proceed));
  std::optional<CommandResult> result = co_await std::move(running);
  if (result) co_return std::move(*result);
  std::vector<std::string> names;
  {
    // This is a second, separate locking, so the names listed may differ from those present at the
    // failed lookup.
    auto locking = registry->lock();
    auto guard = co_await std::move(locking);
    names = guard->list_plugin_commands(plugin_id);
  }
  kDispatchLog.warn("❌ Command '{}' not found on plugin '{}'. Registered commands: {}", command, plugin_id,
                    registry::debug_list(names));
  co_return fail(PluginError::message(command_not_found_text(command, plugin_id)));
}

}  // namespace vorn::plugins::lifecycle
