/*
 * Counts a plugin's panics and time-outs and acts when the counter reports its threshold. Each
 * strike is announced to the interface; at the threshold the plugin is also quarantined in the
 * store, announced again, and handed to a coroutine on the global runtime. That coroutine unloads
 * it and then tries to bring back its previous payload. The two handlers are synchronous and
 * return nothing, so their caller does not learn of a step that failed.
 */
#include "plugin_host/commands/quarantine.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vorn/log/log.hpp>
#include <vorn/runtime/runtime.hpp>
#include <vorn/shell/core/app_handle.hpp>

#include "plugin_host/lifecycle/rollback.hpp"
#include "plugin_host/lifecycle/store_sync.hpp"
#include "plugin_host/lifecycle/unload_entry.hpp"
#include "plugin_host/registry/ffi_load.hpp"
#include "plugin_host/registry/session_strikes.hpp"

namespace vorn::plugins::commands {

namespace {
// The invoke path's target: the quarantine is logged where its strikes are.
const vorn::log::Logger kQuarantineLog("Vorn::plugins::commands::invoke");
// Used for the attempt and the success of an automatic rollback; unload_and_recover logs the
// outcome once more under the invoke target.
const vorn::log::Logger kQuarantineRollbackLog("Vorn::plugins::lifecycle::rollback");

using registry::SharedPluginRegistry;

// The quarantine follow-up shared by both kinds; `unload_warning` differs.
rt::Awaitable<void> unload_and_recover(std::string plugin_id, std::shared_ptr<SharedPluginRegistry> registry,
                                       std::shared_ptr<shell::AppHandle> app, std::string_view unload_warning) {
  // The rollback is tried only after a successful unload. If the unload fails, the follow-up ends
  // here and the quarantine stays as it is.
  auto unloaded = co_await lifecycle::unload_plugin_entry(registry, plugin_id, app);
  if (!unloaded) {
    kQuarantineLog.warn("{} plugin_id={} error={}", unload_warning, plugin_id, unloaded.error());
    co_return;
  }
  auto outcome = co_await auto_rollback_after_quarantine(plugin_id, registry, app);
  switch (outcome.kind) {
    case AutoRollbackOutcome::Kind::rolled_back:
      kQuarantineLog.info("plugin auto-recovered via rollback after quarantine plugin_id={}", plugin_id);
      break;
    case AutoRollbackOutcome::Kind::no_previous:
      kQuarantineLog.info("no previous version available — plugin remains quarantined plugin_id={}", plugin_id);
      break;
    case AutoRollbackOutcome::Kind::failed:
      kQuarantineLog.warn("auto-rollback after quarantine failed — plugin remains quarantined plugin_id={} error={}", plugin_id,
                outcome.error);
      break;
    // Already logged by auto_rollback_after_quarantine, so it is not reported twice.
    case AutoRollbackOutcome::Kind::no_store: break;
  }
}

// Without a global runtime the task is dropped, and neither the unload nor the rollback takes
// place. A quarantine already written to the store is not affected.
void spawn_quarantine_follow_up(std::string_view name, rt::Awaitable<void> task) {
  if (auto runtime = rt::global_runtime()) (void)runtime->spawn(std::string(name), std::move(task));
}

// An ordered object keeps its keys in the order they were assigned, so the fields of an event go
// out as they are written in the handlers.
nlohmann::ordered_json quarantine_event() { return nlohmann::ordered_json::object(); }

}  // namespace

// With the threshold at three, panics one and two emit "plugin:panicked" with panic_count 1 and 2
// and will_quarantine false, then return. The third emits it with true and goes on to the
// quarantine.
void handle_plugin_panic(std::shared_ptr<SharedPluginRegistry> registry, std::shared_ptr<PluginStoreMutex> store,
                         std::shared_ptr<shell::AppHandle> app, const std::string& plugin_id,
                         const std::string& panic_text) {
  // A null `app` also ends in the early return, so the emits below can use `app` without a check
  // of their own.
  auto strikes = app ? app->try_state<registry::SessionStrikes>() : nullptr;
  if (!strikes) {
    kQuarantineLog.warn("plugin panic counter unavailable (SessionStrikes not managed) for '{}'", plugin_id);
    return;
  }
  const auto strike = strikes->record_panic(plugin_id);
  auto event = quarantine_event();
  event["plugin_id"] = plugin_id;
  event["message"] = panic_text;
  event["panic_count"] = strike.count;
  event["will_quarantine"] = strike.threshold_reached;
  (void)app->emit("plugin:panicked", event);
  if (!strike.threshold_reached) return;

  // A store that cannot be locked or saved does not stop the rest: the event and the follow-up
  // still go ahead. The guard ends with this block, before the follow-up is spawned, which takes
  // the store lock itself.
  if (auto guard = store->lock()) {
    const std::string message =
        fmt::format("Panicked {} times in this session (last: {})", strike.count, panic_text);
    if (auto saved = (*guard)->quarantine(plugin_id, QuarantineReason::runtime_panic, message); !saved) {
      kQuarantineLog.error("failed to persist quarantine for '{}': {}", plugin_id, saved.error());
    }
  }
  auto quarantined = quarantine_event();
  quarantined["plugin_id"] = plugin_id;
  quarantined["reason"] = "runtime_panic";
  quarantined["message"] = panic_text;
  quarantined["panic_count"] = strike.count;
  (void)app->emit("plugin:quarantined", quarantined);
  kQuarantineLog.warn("plugin '{}' quarantined after {} runtime panics", plugin_id, strike.count);
  // The coroutine takes the id by value, which it needs: it runs on after this handler has
  // returned, when the caller's string may be gone.
  spawn_quarantine_follow_up("plugin-quarantine-follow-up", unload_quarantined_plugin(plugin_id, std::move(registry), app));
}

// Takes the same steps as handle_plugin_panic but with a count of its own: two panics and two
// time-outs together do not reach a threshold of three.
void handle_plugin_timeout(std::shared_ptr<SharedPluginRegistry> registry, std::shared_ptr<PluginStoreMutex> store,
                           std::shared_ptr<shell::AppHandle> app, const std::string& plugin_id,
                           const std::string& command, std::uint64_t timeout_ms) {
  auto strikes = app ? app->try_state<registry::SessionStrikes>() : nullptr;
  if (!strikes) {
    kQuarantineLog.warn("timeout counter unavailable (SessionStrikes not managed) for '{}'", plugin_id);
    return;
  }
  const auto strike = strikes->record_timeout(plugin_id);
  auto event = quarantine_event();
  event["plugin_id"] = plugin_id;
  event["command"] = command;
  event["timeout_ms"] = timeout_ms;
  event["timeout_count"] = strike.count;
  event["will_quarantine"] = strike.threshold_reached;
  (void)app->emit("plugin:timed_out", event);
  if (!strike.threshold_reached) return;

  if (auto guard = store->lock()) {
    // For command "sync", a count of 3 and a limit of 30000 this reads "Command 'sync' timed out 3
    // times in this session (30000ms limit)".
    const std::string message = fmt::format("Command '{}' timed out {} times in this session ({}ms limit)", command,
                                            strike.count, timeout_ms);
    if (auto saved = (*guard)->quarantine(plugin_id, QuarantineReason::timeout, message); !saved) {
      kQuarantineLog.error("failed to persist timeout quarantine for '{}': {}", plugin_id, saved.error());
    }
  }
  auto quarantined = quarantine_event();
  quarantined["plugin_id"] = plugin_id;
  quarantined["reason"] = "timeout";
  quarantined["command"] = command;
  quarantined["timeout_ms"] = timeout_ms;
  quarantined["timeout_count"] = strike.count;
  (void)app->emit("plugin:quarantined", quarantined);
  kQuarantineLog.warn("plugin '{}' quarantined after {} command timeouts", plugin_id, strike.count);
  spawn_quarantine_follow_up("plugin-quarantine-follow-up",
                  unload_timeout_quarantined_plugin(plugin_id, std::move(registry), app));
}

// Gets its store from the application's managed state and reports each way it can end as a Kind,
// so that the caller can tell having nothing to go back to from a rollback that failed.
rt::Awaitable<AutoRollbackOutcome> auto_rollback_after_quarantine(std::string plugin_id,
                                                                  std::shared_ptr<SharedPluginRegistry> registry,
                                                                  std::shared_ptr<shell::AppHandle> app) {
  using Kind = AutoRollbackOutcome::Kind;
  auto store = app ? app->try_state<PluginStoreMutex>() : nullptr;
  if (!store) {
    kQuarantineLog.warn("plugin store unavailable for auto-rollback plugin_id={}", plugin_id);
    co_return AutoRollbackOutcome{Kind::no_store, {}};
  }
  std::optional<std::filesystem::path> dir;
  {
    auto guard = store->lock();
    if (!guard) co_return AutoRollbackOutcome{Kind::failed, lifecycle::store_lock_failed_text()};
    // The path is copied out and the guard released before the rollback is awaited, because the
    // rollback is given the same store.
    dir = registry::previous_payload_path(**guard, plugin_id);
  }
  if (!dir) co_return AutoRollbackOutcome{Kind::no_previous, {}};
  kQuarantineRollbackLog.info("attempting auto-rollback to last-known-good version after quarantine plugin_id={}", plugin_id);
  auto rolled = co_await lifecycle::rollback_plugin_to_previous(plugin_id, *dir, store, registry, app, true);
  if (!rolled) co_return AutoRollbackOutcome{Kind::failed, rolled.error()};
  auto event = quarantine_event();
  event["plugin_id"] = plugin_id;
  // The rollback is already done at this point; a failed emit changes only the outcome that is
  // reported.
  if (auto sent = app->emit("plugin:auto_recovered", event); !sent) {
    co_return AutoRollbackOutcome{Kind::failed, "Failed to emit plugin:auto_recovered event: " + sent.error()};
  }
  kQuarantineRollbackLog.info("✅ auto-rollback succeeded, plugin recovered plugin_id={}", plugin_id);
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
