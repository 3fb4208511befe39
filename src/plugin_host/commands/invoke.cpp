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

// The spawned command task: the result object lives and dies inside
// run_plugin_command_task, before the reply is handed over.
using GuardedReply = registry::GuardedAsync<std::string, plugin_api::PluginError>;

rt::Awaitable<void> command_task(plugin_api::AsyncResult<std::string> future,
                                 std::shared_ptr<registry::CommandReply<GuardedReply>> reply_slot) {
  // Ended however the task ends, also when it is aborted before it replies.
  struct EndOnExit {
    std::shared_ptr<registry::CommandReply<GuardedReply>> slot;
    ~EndOnExit() { slot->end(); }
  } end_on_exit{reply_slot};
  auto reply = co_await run_plugin_command_task(std::move(future));
  reply_slot->deliver(std::move(reply));
}

std::string join_failure_text(rt::TaskOutcome outcome) {
  switch (outcome) {
    case rt::TaskOutcome::Panicked: return "task panicked";
    case rt::TaskOutcome::Aborted: return "task was cancelled";
    case rt::TaskOutcome::Completed: break;
  }
  return "task ended without a result";
}

// The plugin's reply, or the panic its future threw.
CommandRun reply_run(GuardedReply reply) {
  if (!reply) return CommandRun{CommandRun::Kind::panicked, std::nullopt, std::move(reply.error())};
  return CommandRun{CommandRun::Kind::reply, std::move(*reply), {}};
}

// Runs the token's command; the token is only read here.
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

  auto reply_slot = std::make_shared<registry::CommandReply<GuardedReply>>();
  rt::TaskHandle task =
      rt::global_runtime()->spawn("plugin-command", command_task(std::move(*started), reply_slot));
  auto waiting = registry::await_reply_within(reply_slot, rt::kCommandTimeout.get());
  auto got = co_await std::move(waiting);
  if (!got) {
    // Not cancelled: the drain keeps the command counted until it ends.
    rt::global_runtime()->spawn("plugin-command-drain", drain_timed_out_command(task, token));
    co_return CommandRun{CommandRun::Kind::timed_out, std::nullopt, {}};
  }
  if (!*got) {
    const auto outcome = co_await task.join();
    co_return CommandRun{CommandRun::Kind::join_failed, std::nullopt, join_failure_text(outcome)};
  }
  co_return reply_run(std::move(**got));
}

}  // namespace

rt::Awaitable<GuardedReply> run_plugin_command_task(plugin_api::AsyncResult<std::string> future) {
  co_return co_await registry::await_async(std::move(future));
}

rt::Awaitable<void> drain_timed_out_command(rt::TaskHandle task, std::shared_ptr<InFlightToken> token) {
  (void)co_await task.join();
  token.reset();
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
