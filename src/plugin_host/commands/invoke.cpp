#include "plugin_host/commands/invoke.hpp"

#include <fmt/format.h>
#include <vorn/log/log.hpp>
#include <vorn/runtime/limits.hpp>
#include <vorn/shell/core/app_handle.hpp>

#include "plugin_host/commands/quarantine.hpp"
#include "plugin_host/lifecycle/dispatch.hpp"
#include "plugin_store/plugin_id.hpp"
#include "plugin_host/registry/await_async.hpp"
#include "plugin_host/registry/brief_lock.hpp"
#include "plugin_host/registry/command_error.hpp"
#include "plugin_host/registry/command_reply.hpp"
#include "plugin_host/registry/panic_guard.hpp"

namespace vorn::plugins::commands {

namespace {
const vorn::log::Logger kInvokeLog("Vorn::plugins::commands::invoke");

using plugin_api::JsonValue;
using plugin_api::PluginResult;
using registry::InFlightToken;
using registry::SharedPluginRegistry;

// How one run of a command ended.
struct CommandRun {
  enum class Kind { reply, panicked, timed_out, join_failed };
  Kind kind = Kind::reply;
  std::optional<PluginResult<std::string>> reply;
  std::string text;  // the panic text or the join failure
};

std::string ipc(PluginCommandError error) { return plugin_error_to_ipc(std::move(error)); }

using GuardedReply = registry::GuardedAsync<std::string, plugin_api::PluginError>;
using ReplySlot = registry::CommandReply<GuardedReply>;

// A pending (or deferred) result on its way, kept by its own continuation
// until the plugin completes or abandons the operation, also past the
// caller's time-out: the result, since dropping it would cancel the
// operation, and a share of the route token, so the plugin's in-flight count
// stays up meanwhile (an unload waits for it, or parks the library). The
// result goes before the token.
struct PendingCommand {
  std::shared_ptr<InFlightToken> token;
  plugin_api::AsyncResult<std::string> result;
};

// Registers the continuation, which hands the reply to the caller from the
// thread that completes the result (or at once when it is there already).
void register_pending_reply(std::shared_ptr<PendingCommand> pending, std::shared_ptr<ReplySlot> slot) {
  auto registered = registry::call_guarded([&] {
    pending->result.then([pending, slot](std::expected<std::string, plugin_api::PluginError> value) {
      slot->deliver(GuardedReply(std::in_place, std::move(value)));
    });
  });
  if (!registered) slot->deliver(GuardedReply(std::unexpect, std::move(registered.error())));
}

// A pending result registers on the caller's thread: its then() runs no
// plugin code. A deferred one's then() runs the plugin's start, which may
// block, so that one registers on a runtime worker and the caller's wait
// still ends at the limit; a start that never runs there (the runtime shut
// down) ends the reply.
void start_pending_command(PendingCommand command, std::shared_ptr<ReplySlot> reply_slot) {
  auto pending = std::make_shared<PendingCommand>(std::move(command));
  if (!pending->result.is_deferred()) {
    register_pending_reply(std::move(pending), std::move(reply_slot));
    return;
  }
  struct Start {
    Start() = default;
    Start(const Start&) = delete;  // a copy would end the reply when it goes
    Start& operator=(const Start&) = delete;
    ~Start() {
      if (slot) slot->end();
    }
    std::shared_ptr<PendingCommand> command;
    std::shared_ptr<ReplySlot> slot;  // taken by the run
  };
  auto start = std::make_shared<Start>();
  start->command = std::move(pending);
  start->slot = std::move(reply_slot);
  rt::global_runtime()->post([start] { register_pending_reply(std::move(start->command), std::move(start->slot)); });
}

// The plugin's reply, or the panic its future threw.
CommandRun reply_run(GuardedReply reply) {
  if (!reply) return CommandRun{CommandRun::Kind::panicked, std::nullopt, std::move(reply.error())};
  return CommandRun{CommandRun::Kind::reply, std::move(*reply), {}};
}

// Runs the token's command; a result that is not there at once takes a
// share of the token.
rt::Awaitable<CommandRun> run_command(std::shared_ptr<InFlightToken> token, std::string args_text) {
  const auto& command = token->command();
  if (const auto* sync = std::get_if<plugin_api::SyncHandler>(&command.handler)) {
    auto reply = registry::call_guarded([&] { return (*sync)(args_text); });
    if (!reply) co_return CommandRun{CommandRun::Kind::panicked, std::nullopt, std::move(reply.error())};
    co_return CommandRun{CommandRun::Kind::reply, std::move(*reply), {}};
  }
  const auto& async = std::get<plugin_api::AsyncHandler>(command.handler);
  auto started = registry::call_guarded([&] { return async(args_text); });
  if (!started) co_return CommandRun{CommandRun::Kind::panicked, std::nullopt, std::move(started.error())};

  // A result there at once needs neither a task nor the limit: no plugin
  // code runs while it is taken.
  if (command.runs_inline || started->is_ready()) {
    auto reply = co_await run_plugin_command_task(std::move(*started));
    co_return reply_run(std::move(reply));
  }

  auto reply_slot = std::make_shared<ReplySlot>();
  start_pending_command(PendingCommand{token, std::move(*started)}, reply_slot);
  auto waiting = registry::await_reply_within(reply_slot, rt::kCommandTimeout.get());
  auto got = co_await std::move(waiting);
  // Not cancelled: the pending command keeps itself counted until it ends.
  if (!got) co_return CommandRun{CommandRun::Kind::timed_out, std::nullopt, {}};
  if (!*got) co_return CommandRun{CommandRun::Kind::join_failed, std::nullopt, "the runtime shut down before it started"};
  co_return reply_run(std::move(**got));
}

}  // namespace

rt::Awaitable<GuardedReply> run_plugin_command_task(plugin_api::AsyncResult<std::string> future) {
  co_return co_await registry::await_async(std::move(future));
}

rt::Awaitable<InvokeResult> invoke_plugin_command(std::shared_ptr<SharedPluginRegistry> registry,
                                                  std::shared_ptr<PluginStoreMutex> store,
                                                  std::shared_ptr<shell::AppHandle> app, std::string plugin_id,
                                                  std::string command, JsonValue args) {
  kInvokeLog.debug("🔌 Invoking plugin command: plugin:{}:{}", plugin_id, command);
  {
    auto guard = store->lock();
    if (!guard) co_return fail(ipc(registry_lock_error(rt::kPoisonedLockText)));
    if (auto reason = (*guard)->block_reason(plugin_id)) {
      co_return fail(ipc(PluginCommandError::blocked(reason->message, reason->kind, plugin_id)));
    }
  }
  const std::string not_found = lifecycle::command_not_found_text(command, plugin_id);
  // Route keys are joined text: an id holding ':' could name another
  // plugin's route past that plugin's store check.
  if (!validate_plugin_id(plugin_id)) co_return fail(ipc(PluginCommandError::not_found(not_found)));

  std::shared_ptr<InFlightToken> token;
  {
    std::optional<SharedPluginRegistry::Guard> guard = registry::try_lock_briefly(*registry);
    if (!guard) guard.emplace(co_await registry->lock());
    auto taken = (*guard)->acquire_command_route(registry::route_key(plugin_id, command));
    if (!taken) {
      const auto names = (*guard)->list_plugin_commands(plugin_id);
      if (!names.empty()) {
        kInvokeLog.warn("❓ Command '{}' not found — plugin '{}' is loaded with {} other command(s): {}", command, plugin_id,
                  names.size(), registry::debug_list(names));
      } else {
        const auto ids = (*guard)->list_loaded_plugin_ids();
        kInvokeLog.warn("❓ Command '{}' not found — plugin '{}' not loaded. Loaded plugins: {}", command, plugin_id,
                  registry::debug_list(ids));
      }
      guard.reset();
      co_return fail(ipc(PluginCommandError::not_found(not_found)));
    }
    token = std::make_shared<InFlightToken>(std::move(*taken));
  }

  std::string args_text = args.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  CommandRun run = co_await run_command(token, std::move(args_text));
  InvokeResult result = fail(std::string());
  switch (run.kind) {
    case CommandRun::Kind::panicked:
      kInvokeLog.error("plugin '{}:{}' panicked: {}", plugin_id, command, run.text);
      handle_plugin_panic(registry, store, app, plugin_id, run.text);
      result = fail(ipc(PluginCommandError::panic(lifecycle::command_panicked_text(plugin_id, run.text))));
      break;
    case CommandRun::Kind::timed_out: {
      const auto limit = static_cast<std::uint64_t>(rt::kCommandTimeout.get().count());
      kInvokeLog.warn("plugin '{}:{}' timed out after {}ms", plugin_id, command, limit);
      handle_plugin_timeout(registry, store, app, plugin_id, command, limit);
      result = fail(ipc(PluginCommandError::timeout(
          fmt::format("Plugin '{}' command '{}' timed out after {}ms", plugin_id, command, limit), limit)));
      break;
    }
    case CommandRun::Kind::join_failed:
      kInvokeLog.error("plugin '{}:{}' join failed: {}", plugin_id, command, run.text);
      result = fail(ipc(PluginCommandError::unknown(
          fmt::format("Plugin '{}' command '{}' failed: {}", plugin_id, command, run.text))));
      break;
    case CommandRun::Kind::reply:
      if (!*run.reply) {
        result = fail(run.reply->error().display());
      } else {
        auto parsed = lifecycle::parse_plugin_reply(**run.reply);
        if (parsed) {
          result = std::move(*parsed);
        } else {
          result = fail(parsed.error().display());
        }
      }
      break;
  }
  // What the plugin handed back goes before its token.
  run.reply.reset();
  token.reset();
  co_return result;
}

}  // namespace vorn::plugins::commands
