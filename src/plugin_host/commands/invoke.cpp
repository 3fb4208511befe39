#include "plugin_host/commands/invoke.hpp"

#include <fmt/format.h>
#include <vorn/log/log.hpp>
#include <vorn/runtime/limits.hpp>
#include <vorn/shell/core/app_handle.hpp>

#include "plugin_host/lifecycle/dispatch.hpp"
#include "plugin_host/lifecycle/rollback.hpp"
#include "plugin_host/lifecycle/store_sync.hpp"
#include "plugin_host/lifecycle/unload_entry.hpp"
#include "plugin_store/plugin_id.hpp"
#include "plugin_host/registry/await_async.hpp"
#include "plugin_host/registry/brief_lock.hpp"
#include "plugin_host/registry/command_error.hpp"
#include "plugin_host/registry/command_reply.hpp"
#include "plugin_host/registry/ffi_load.hpp"
#include "plugin_host/registry/panic_guard.hpp"

namespace vorn::plugins::commands {

namespace {
const vorn::log::Logger kInvokeLog("Vorn::plugins::commands::invoke");
const vorn::log::Logger kRollbackLog("Vorn::plugins::lifecycle::rollback");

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

// The quarantine follow-up shared by both kinds; `unload_warning` differs.
rt::Awaitable<void> unload_and_recover(std::string plugin_id, std::shared_ptr<SharedPluginRegistry> registry,
                                       std::shared_ptr<shell::AppHandle> app, std::string_view unload_warning) {
  auto unloaded = co_await lifecycle::unload_plugin_entry(registry, plugin_id, app);
  if (!unloaded) {
    kInvokeLog.warn("{} plugin_id={} error={}", unload_warning, plugin_id, unloaded.error());
    co_return;
  }
  auto outcome = co_await auto_rollback_after_quarantine(plugin_id, registry, app);
  switch (outcome.kind) {
    case AutoRollbackOutcome::Kind::rolled_back:
      kInvokeLog.info("plugin auto-recovered via rollback after quarantine plugin_id={}", plugin_id);
      break;
    case AutoRollbackOutcome::Kind::no_previous:
      kInvokeLog.info("no previous version available — plugin remains quarantined plugin_id={}", plugin_id);
      break;
    case AutoRollbackOutcome::Kind::failed:
      kInvokeLog.warn("auto-rollback after quarantine failed — plugin remains quarantined plugin_id={} error={}", plugin_id,
                outcome.error);
      break;
    case AutoRollbackOutcome::Kind::no_store: break;
  }
}

void spawn_follow_up(std::string_view name, rt::Awaitable<void> task) {
  if (auto runtime = rt::global_runtime()) (void)runtime->spawn(std::string(name), std::move(task));
}

nlohmann::ordered_json object() { return nlohmann::ordered_json::object(); }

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

void handle_plugin_panic(std::shared_ptr<SharedPluginRegistry> registry, std::shared_ptr<PluginStoreMutex> store,
                         std::shared_ptr<shell::AppHandle> app, const std::string& plugin_id,
                         const std::string& panic_text) {
  auto strikes = app ? app->try_state<registry::SessionStrikes>() : nullptr;
  if (!strikes) {
    kInvokeLog.warn("plugin panic counter unavailable (SessionStrikes not managed) for '{}'", plugin_id);
    return;
  }
  const auto strike = strikes->record_panic(plugin_id);
  auto event = object();
  event["plugin_id"] = plugin_id;
  event["message"] = panic_text;
  event["panic_count"] = strike.count;
  event["will_quarantine"] = strike.threshold_reached;
  (void)app->emit("plugin:panicked", event);
  if (!strike.threshold_reached) return;

  if (auto guard = store->lock()) {
    const std::string message =
        fmt::format("Panicked {} times in this session (last: {})", strike.count, panic_text);
    if (auto saved = (*guard)->quarantine(plugin_id, QuarantineReason::runtime_panic, message); !saved) {
      kInvokeLog.error("failed to persist quarantine for '{}': {}", plugin_id, saved.error());
    }
  }
  auto quarantined = object();
  quarantined["plugin_id"] = plugin_id;
  quarantined["reason"] = "runtime_panic";
  quarantined["message"] = panic_text;
  quarantined["panic_count"] = strike.count;
  (void)app->emit("plugin:quarantined", quarantined);
  kInvokeLog.warn("plugin '{}' quarantined after {} runtime panics", plugin_id, strike.count);
  spawn_follow_up("plugin-quarantine-follow-up", unload_quarantined_plugin(plugin_id, std::move(registry), app));
}

void handle_plugin_timeout(std::shared_ptr<SharedPluginRegistry> registry, std::shared_ptr<PluginStoreMutex> store,
                           std::shared_ptr<shell::AppHandle> app, const std::string& plugin_id,
                           const std::string& command, std::uint64_t timeout_ms) {
  auto strikes = app ? app->try_state<registry::SessionStrikes>() : nullptr;
  if (!strikes) {
    kInvokeLog.warn("timeout counter unavailable (SessionStrikes not managed) for '{}'", plugin_id);
    return;
  }
  const auto strike = strikes->record_timeout(plugin_id);
  auto event = object();
  event["plugin_id"] = plugin_id;
  event["command"] = command;
  event["timeout_ms"] = timeout_ms;
  event["timeout_count"] = strike.count;
  event["will_quarantine"] = strike.threshold_reached;
  (void)app->emit("plugin:timed_out", event);
  if (!strike.threshold_reached) return;

  if (auto guard = store->lock()) {
    const std::string message = fmt::format("Command '{}' timed out {} times in this session ({}ms limit)", command,
                                            strike.count, timeout_ms);
    if (auto saved = (*guard)->quarantine(plugin_id, QuarantineReason::timeout, message); !saved) {
      kInvokeLog.error("failed to persist timeout quarantine for '{}': {}", plugin_id, saved.error());
    }
  }
  auto quarantined = object();
  quarantined["plugin_id"] = plugin_id;
  quarantined["reason"] = "timeout";
  quarantined["command"] = command;
  quarantined["timeout_ms"] = timeout_ms;
  quarantined["timeout_count"] = strike.count;
  (void)app->emit("plugin:quarantined", quarantined);
  kInvokeLog.warn("plugin '{}' quarantined after {} command timeouts", plugin_id, strike.count);
  spawn_follow_up("plugin-quarantine-follow-up",
                  unload_timeout_quarantined_plugin(plugin_id, std::move(registry), app));
}

rt::Awaitable<AutoRollbackOutcome> auto_rollback_after_quarantine(std::string plugin_id,
                                                                  std::shared_ptr<SharedPluginRegistry> registry,
                                                                  std::shared_ptr<shell::AppHandle> app) {
  using Kind = AutoRollbackOutcome::Kind;
  auto store = app ? app->try_state<PluginStoreMutex>() : nullptr;
  if (!store) {
    kInvokeLog.warn("plugin store unavailable for auto-rollback plugin_id={}", plugin_id);
    co_return AutoRollbackOutcome{Kind::no_store, {}};
  }
  std::optional<std::filesystem::path> dir;
  {
    auto guard = store->lock();
    if (!guard) co_return AutoRollbackOutcome{Kind::failed, lifecycle::store_lock_failed_text()};
    dir = registry::previous_payload_path(**guard, plugin_id);
  }
  if (!dir) co_return AutoRollbackOutcome{Kind::no_previous, {}};
  kRollbackLog.info("attempting auto-rollback to last-known-good version after quarantine plugin_id={}", plugin_id);
  auto rolled = co_await lifecycle::rollback_plugin_to_previous(plugin_id, *dir, store, registry, app, true);
  if (!rolled) co_return AutoRollbackOutcome{Kind::failed, rolled.error()};
  auto event = object();
  event["plugin_id"] = plugin_id;
  if (auto sent = app->emit("plugin:auto_recovered", event); !sent) {
    co_return AutoRollbackOutcome{Kind::failed, "Failed to emit plugin:auto_recovered event: " + sent.error()};
  }
  kRollbackLog.info("✅ auto-rollback succeeded, plugin recovered plugin_id={}", plugin_id);
  co_return AutoRollbackOutcome{Kind::rolled_back, {}};
}

rt::Awaitable<void> unload_quarantined_plugin(std::string plugin_id, std::shared_ptr<SharedPluginRegistry> registry,
                                              std::shared_ptr<shell::AppHandle> app) {
  co_await unload_and_recover(std::move(plugin_id), std::move(registry), std::move(app),
                              "failed to unload quarantined plugin");
}

rt::Awaitable<void> unload_timeout_quarantined_plugin(std::string plugin_id,
                                                      std::shared_ptr<SharedPluginRegistry> registry,
                                                      std::shared_ptr<shell::AppHandle> app) {
  co_await unload_and_recover(std::move(plugin_id), std::move(registry), std::move(app),
                              "failed to unload timeout-quarantined plugin");
}

}  // namespace vorn::plugins::commands
