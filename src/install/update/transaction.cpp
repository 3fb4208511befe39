/*
 * Runs a plugin update as a chain of journaled steps: unload the old library, swap the payload on
 * disk, register it, load it, wait for the interface's report and commit. The steps share one
 * transaction object, whose promoted directory and load flags tell the undo how far the run got,
 * so each is set before the next call that can fail. Errors up to the unload return directly;
 * later ones go through fail_update_transaction, whose text becomes the run's error. An outer
 * function holds the plugin's update lock around all of this and waits for the background removal.
 */
#include "install/update/transaction.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vorn/log/log.hpp>
#include <vorn/runtime/async_mutex.hpp>
#include <vorn/runtime/channel.hpp>
#include <vorn/runtime/runtime.hpp>
#include <vorn/runtime/timeout.hpp>
#include <vorn/shell/core/app_handle.hpp>

#include "plugin_host/context.hpp"
#include "install/installed_payload.hpp"
#include "plugin_host/lifecycle/reload.hpp"
#include "plugin_host/lifecycle/store_sync.hpp"
#include "plugin_host/lifecycle/unload_entry.hpp"
#include "install/update/journal.hpp"
#include "install/update/surface.hpp"

namespace vorn::plugins::update {

namespace fs = std::filesystem;

namespace {

const vorn::log::Logger kTransactionLog("Vorn::plugins::update::transaction");

// The right to run a transaction, per plugin id; entries are never removed.
std::shared_ptr<rt::AsyncMutex> update_lock(const std::string& plugin_id) {
  // The table lock covers only the lookup. Callers get their own shared pointer and wait on the
  // plugin's mutex after the table is free again.
  static std::mutex table_mutex;
  static std::map<std::string, std::shared_ptr<rt::AsyncMutex>> table;
  std::lock_guard lock(table_mutex);
  auto& slot = table[plugin_id];
  // A new id starts with a null pointer. Filling it under the table lock gives two callers asking
  // for the same new id the same mutex.
  if (!slot) slot = std::make_shared<rt::AsyncMutex>();
  return slot;
}

std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the run got from the interface, or why it got nothing.
enum class SurfaceAnswer { none, applied, staged, failed };

// Whether the store keeps the plugin disabled.
bool update_target_disabled(PluginStoreMutex& store, const std::string& plugin_id) {
  auto guard = store.lock();
  // A store that cannot be locked, like a missing entry, counts as not disabled.
  if (!guard) return false;
  const ManagedPlugin* entry = (*guard)->get(plugin_id);
  return entry != nullptr && !entry->enabled;
}

// The run's last row: committed, applied.
rt::Awaitable<Result<std::string, std::string>> commit_applied_update(UpdateTransaction& tx, std::string plugin_id) {
  // Phase and outcome go to disk as one row. A crash before that write leaves the earlier row
  // without an outcome, and the recovery at the next start reverts the update.
  tx.record.phase = UpdatePhase::committed;
  tx.record.outcome = UpdateOutcome::applied;
  tx.record.recovery.reset();
  tx.record.error.reset();
  if (auto persisted = persist_update_record(*tx.store, tx.record); !persisted) {
    // The row was not saved as applied, so the record is opened again before the undo takes it
    // over.
    tx.record.outcome.reset();
    std::string text = fmt::format("failed to persist Applied journal: {}", persisted.error());
    std::string undone = co_await fail_update_transaction(std::move(text), tx);
    co_return fail(std::move(undone));
  }
  // Done only once the applied row is saved; on the failure path above the pending restart mark is
  // not touched here.
  lifecycle::clear_pending_restart(*tx.store, plugin_id);
  emit_update_progress(*tx.app, tx.record, "applied");
  co_return plugin_id;
}

}  // namespace

Result<void, std::string> register_installed_plugin(PluginStoreMutex& store, const PluginManifest& manifest,
                                                    const fs::path& install_dir, PluginSource source) {
  const HostPlatform host = host_platform();
  PluginRegistration reg;
  reg.id = manifest.id;
  reg.name = manifest.name;
  reg.version = manifest.version;
  reg.directory = install_dir;
  reg.platform = host.platform;
  reg.arch = host.arch;
  reg.dependencies = manifest.dependencies;
  // A manifest without a permission list registers with an empty one.
  reg.granted_permissions = manifest.permissions.value_or(std::vector<std::string>{});
  reg.plugin_api_version = manifest.plugin_api_version;
  reg.source = source;
  // The registration is filled in before the lock is taken, so the store is held just for the call
  // itself.
  auto guard = store.lock();
  if (!guard) return fail(lifecycle::store_lock_failed_text());
  return (*guard)->register_plugin(reg);
}

rt::Awaitable<Result<void, std::string>> advance_update_phase(UpdateTransaction& tx, UpdatePhase phase,
                                                              std::string label) {
  tx.record.phase = phase;
  if (auto persisted = persist_update_record(*tx.store, tx.record); !persisted) {
    std::string text = fmt::format("failed to persist the '{}' journal row: {}", label, persisted.error());
    // The undo has already run when this function answers an error. Callers only pass the text on;
    // calling fail_update_transaction again would undo twice.
    std::string undone = co_await fail_update_transaction(std::move(text), tx);
    co_return fail(std::move(undone));
  }
  // Sent after the row is saved, so the interface does not hear of a step the journal lacks.
  emit_update_progress(*tx.app, tx.record, label);
  co_return Result<void, std::string>{};
}

namespace {

// The steps of a run, with the plugin's update lock held by the caller.
// `removal` gets the task that removes the payload the swap set aside.
rt::Awaitable<Result<std::string, std::string>> run_locked_update(
    fs::path plugins_dir, std::shared_ptr<const packaging::ExtractedPackage> package,
    std::shared_ptr<PluginStoreMutex> store, std::shared_ptr<registry::SharedPluginRegistry> registry,
    std::shared_ptr<shell::AppHandle> app, PluginSource source, rt::TaskHandle& removal) {
  // A reference into the package, which stays alive because this coroutine holds the shared
  // pointer as a parameter.
  const PluginManifest& manifest = package->manifest;
  const std::string id = manifest.id;

  UpdateTransaction tx;
  tx.store = store;
  tx.registry = registry;
  tx.app = app;
  tx.plugins_dir = plugins_dir;
  {
    auto guard = store->lock();
    if (guard) {
      // Read before registration replaces the entry. For a plugin with no entry it stays empty,
      // which recovery takes as a first install.
      if (const ManagedPlugin* entry = (*guard)->get(id)) tx.record.from_version = entry->version;
    }
  }
  const UtcTime now = UtcTime::now();
  // Plugin "notes" at version 1.3.0, started at 1700000000000 ms, gets
  // "notes-1.3.0-1700000000000". The surface report must carry the same id to find this run.
  tx.record.tx_id = fmt::format("{}-{}-{}", id, manifest.version, unix_millis_now());
  tx.record.plugin_id = id;
  tx.record.to_version = manifest.version;
  tx.record.phase = UpdatePhase::started;
  tx.record.started_at = now;
  tx.record.updated_at = now;

  // Nothing is touched before the first row is on disk.
  if (auto persisted = persist_update_record(*store, tx.record); !persisted) co_return fail(persisted.error());
  emit_update_progress(*app, tx.record, "started");

  // From the quiesce until the run's result the plugin's lifecycle lock is
  // held: a rollback, reload or unload of this plugin waits for the result,
  // so nothing loads, unloads or swaps the plugin under the run.
  std::shared_ptr<rt::AsyncMutex> lifecycle_lock;
  {
    // The registry is locked only to fetch the lifecycle lock and is free again before the wait
    // for it, since the current holder may need the registry to finish.
    auto guard = co_await registry->lock();
    lifecycle_lock = guard->plugin_lifecycle_lock(id);
  }
  auto lifecycle_held = co_await lifecycle_lock->lock();
  {
    auto guard = co_await registry->lock();
    guard->mark_plugin_loaded_at(id);
  }
  {
    auto guard = co_await registry->lock();
    // Nothing has been unloaded or swapped yet, so the run ends without an undo. The caller gets
    // an error, although the record is staged for restart.
    if (guard->is_parked(id)) {
      std::string text = fmt::format("Plugin '{}' library is parked; restart required before update", id);
      record_staged_for_restart(*store, tx.record, text);
      emit_update_progress(*app, tx.record, "staged_for_restart");
      co_return fail(std::move(text));
    }
  }
  bool was_loaded = false;
  {
    auto guard = co_await registry->lock();
    was_loaded = guard->plugin_library_path(id).has_value();
  }
  if (was_loaded) {
    auto unloaded = co_await lifecycle::unload_plugin_core(registry, id, app);
    // The swap must not go ahead when the old library could not be unloaded. The files are still
    // the old ones, so no undo is needed here either.
    if (!unloaded) {
      record_staged_for_restart(*store, tx.record, unloaded.error());
      co_return fail(std::move(unloaded).error());
    }
  }
  // Set after the unload succeeded and before the first call that may start an undo, which uses it
  // to decide whether an old version has to be activated again.
  tx.was_loaded = was_loaded;
  if (auto advanced = co_await advance_update_phase(tx, UpdatePhase::quiesced, "quiesced"); !advanced)
    co_return fail(std::move(advanced).error());

  // Promote. Copies, renames and flushes: blocking file work, done on the
  // blocking pool while this task waits without holding a worker.
  Result<fs::path, std::string> promoted = fail(std::string());
  {
    // The job captures its own copies of the package pointer and the path, so both outlive the
    // blocking work.
    auto swap = rt::global_runtime()->spawn_blocking(
        [package, plugins_dir] { return packaging::stage_and_swap_install(*package, plugins_dir); });
    promoted = co_await std::move(swap);
  }
  // promoted_dir is still empty here, so the undo remounts the old version instead of reverting a
  // swap.
  if (!promoted) {
    std::string text = fmt::format("Failed to install '{}' v{} on disk: {}", id, manifest.version, promoted.error());
    std::string undone = co_await fail_update_transaction(std::move(text), tx);
    co_return fail(std::move(undone));
  }
  // From here on a failure takes the revert path. It has to be set before the promoted row is
  // written, because a failed write starts the undo at once.
  tx.promoted_dir = *promoted;
  // The payload before the previous one goes while the run goes on.
  removal = rt::global_runtime()->spawn("vorn-drop-payload", [plugins_dir, id]() -> rt::Awaitable<void> {
    auto removing = rt::global_runtime()->spawn_blocking(
        [plugins_dir, id] { return packaging::remove_dropped_payload(plugins_dir, id); });
    auto removed = co_await std::move(removing);
    // Leftover files do not fail the update, so the error is only logged.
    if (!removed) kTransactionLog.warn("failed to remove the dropped payload plugin_id={} error={}", id, removed.error());
  });
  if (auto advanced = co_await advance_update_phase(tx, UpdatePhase::promoted, "promoted"); !advanced)
    co_return fail(std::move(advanced).error());

  // The promoted row is already saved. A crash on either side of this call is therefore handled by
  // the same recovery branch, whether or not the store has the new version.
  if (auto registered = register_installed_plugin(*store, manifest, *tx.promoted_dir, source); !registered) {
    std::string text = std::move(registered).error();
    std::string undone = co_await fail_update_transaction(std::move(text), tx);
    co_return fail(std::move(undone));
  }
  {
    nlohmann::ordered_json changed;
    changed["event"] = "installed";
    changed["plugin_id"] = id;
    // The update goes on without the event; a failed send is only logged.
    if (auto sent = app->emit("plugin:state_changed", changed); !sent)
      kTransactionLog.warn("failed to emit plugin:state_changed plugin_id={} error={}", id, sent.error());
  }
  // A disabled plugin gets the new payload only: none of its code runs, and
  // it stays unloaded and disabled until the user enables it.
  if (update_target_disabled(*store, id)) {
    kTransactionLog.info("plugin '{}' is disabled — payload updated, not loaded", id);
    // The phase goes straight from promoted to committed: there is no activation to journal and no
    // surface report to wait for.
    co_return co_await commit_applied_update(tx, id);
  }
  auto root = plugin_context_from_app(app);
  if (!root) {
    std::string text = std::move(root).error();
    std::string undone = co_await fail_update_transaction(std::move(text), tx);
    co_return fail(std::move(undone));
  }

  // The id is registered with the broker before anything can answer it.
  SurfaceWait wait = begin_surface_wait(app, tx.record.tx_id);
  // Set before the activation, not after it, so that the undo also unloads a version whose
  // activation failed halfway.
  tx.loaded_new = true;
  auto activated =
      co_await lifecycle::activate_first_install(registry, id, *tx.promoted_dir, *root, app, tx.record.tx_id);
  if (!activated) {
    std::string text = std::move(activated).error();
    std::string undone = co_await fail_update_transaction(std::move(text), tx);
    co_return fail(std::move(undone));
  }
  if (auto advanced = co_await advance_update_phase(tx, UpdatePhase::activated, "activated"); !advanced)
    co_return fail(std::move(advanced).error());

  // Staged is the starting value, so a run without a broker ends as staged for restart and not as
  // a failure.
  SurfaceAnswer answer = SurfaceAnswer::staged;
  std::string failure;
  if (!wait.receiver()) {
    kTransactionLog.warn("no SurfaceActivationBroker in app state — staging for restart plugin_id={}", id);
  } else {
    auto receive = wait.receiver()->recv();
    // The interface is told 12,000 ms and this wait lasts 15,000 ms, so an answer given at the
    // last moment still has 3,000 ms to arrive.
    auto got = co_await rt::with_timeout(kSurfaceAckWait.get(), std::move(receive));
    // The result has two layers: an empty outer one means the time ran out, an empty inner one
    // that the sender was dropped without a report, as happens when the same id is registered
    // again.
    if (!got) {
      answer = SurfaceAnswer::failed;
      failure = "surface activation acknowledgement timed out";
    } else if (!*got) {
      answer = SurfaceAnswer::failed;
      failure = "surface activation channel closed";
    } else {
      const SurfaceActivationReport& report = **got;
      // Checked first, so a report with both ok and restart_required ends as staged. A deferred
      // surface counts as applied even when ok is false.
      if (report.restart_required) {
        answer = SurfaceAnswer::staged;
      } else if (report.ok || report.deferred) {
        answer = SurfaceAnswer::applied;
      } else {
        answer = SurfaceAnswer::failed;
        failure = report.error.value_or("TypeScript surface failed to activate");
      }
    }
  }
  if (answer == SurfaceAnswer::failed) {
    std::string undone = co_await fail_update_transaction(std::move(failure), tx);
    co_return fail(std::move(undone));
  }

  if (answer == SurfaceAnswer::staged) {
    // The phase stays at activated. The outcome is what closes the row, so recovery at the next
    // start skips it.
    tx.record.recovery = UpdateRecovery::restart;
    tx.record.outcome = UpdateOutcome::staged_for_restart;
    if (auto persisted = persist_update_record(*store, tx.record); !persisted) {
      // Both fields are cleared again so that the undo starts from an open record.
      tx.record.recovery.reset();
      tx.record.outcome.reset();
      std::string text = fmt::format("failed to persist the '{}' journal row: {}", "staged_for_restart",
                                     persisted.error());
      std::string undone = co_await fail_update_transaction(std::move(text), tx);
      co_return fail(std::move(undone));
    }
    lifecycle::clear_pending_restart(*store, id);
    emit_update_progress(*app, tx.record, "staged_for_restart");
    // Answers success, unlike the parked case, because the new version is installed and activated.
    co_return id;
  }

  if (auto advanced = co_await advance_update_phase(tx, UpdatePhase::surfaced, "surfaced"); !advanced)
    co_return fail(std::move(advanced).error());
  co_return co_await commit_applied_update(tx, id);
}

}  // namespace

rt::Awaitable<Result<std::string, std::string>> run_update_transaction(
    fs::path plugins_dir, std::shared_ptr<const packaging::ExtractedPackage> package,
    std::shared_ptr<PluginStoreMutex> store, std::shared_ptr<registry::SharedPluginRegistry> registry,
    std::shared_ptr<shell::AppHandle> app, PluginSource source) {
  // The id is read before the package is moved into the steps below.
  const std::shared_ptr<rt::AsyncMutex> serial = update_lock(package->manifest.id);
  auto serial_held = co_await serial->lock();
  rt::TaskHandle removal;
  // `removal` is passed by reference and filled in by the steps, so it has to live in this outer
  // function.
  auto steps = run_locked_update(std::move(plugins_dir), std::move(package), std::move(store), std::move(registry),
                                 std::move(app), source, removal);
  // The lifecycle lock and the surface wait belong to the inner coroutine and end with it. Waiting
  // for the removal below therefore holds up only other updates of this plugin.
  auto result = co_await std::move(steps);
  // Ended before the answer and under the update lock: the next swap of the
  // plugin finds no removal still running.
  auto removed = removal.join();
  (void)co_await std::move(removed);
  // The removal's own result is dropped and does not change the answer.
  co_return result;
}

}  // namespace vorn::plugins::update
