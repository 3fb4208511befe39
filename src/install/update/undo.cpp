// The update transaction's undo: revert once the new payload is live on
// disk, else remount the version the run unloaded. Every way back ends the
// run with an error and gives the journal row its outcome and hint.

#include <system_error>

#include <fmt/format.h>
#include <vorn/log/log.hpp>
#include <vorn/runtime/async_mutex.hpp>
#include <vorn/runtime/runtime.hpp>
#include <vorn/shell/core/app_handle.hpp>

#include "plugin_host/context.hpp"
#include "install/installed_payload.hpp"
#include "plugin_host/lifecycle/reload.hpp"
#include "plugin_host/lifecycle/store_sync.hpp"
#include "plugin_host/lifecycle/unload_entry.hpp"
#include "plugin_store/manifest.hpp"
#include "install/update/journal.hpp"
#include "install/update/recover.hpp"
#include "install/update/transaction.hpp"

namespace vorn::plugins::update {

namespace fs = std::filesystem;

rt::Awaitable<std::string> fail_update_transaction(std::string error, UpdateTransaction& tx) {
  if (tx.promoted_dir) {
    fs::path dir = *tx.promoted_dir;
    std::string text = co_await revert_update(tx, std::move(dir), std::move(error));
    co_return text;
  }
  std::string text = co_await remount_previous_binary(tx, std::move(error));
  co_return text;
}

rt::Awaitable<std::optional<std::string>> restore_previous_version(UpdateTransaction& tx, fs::path install_dir) {
  const std::string& id = tx.record.plugin_id;
  {
    // Renames and flushes, on the blocking pool as the promote's swap.
    auto rollback = rt::global_runtime()->spawn_blocking([install_dir] {
      return has_previous_payload(install_dir) && packaging::rollback_install(install_dir).has_value();
    });
    const bool rolled_back = co_await std::move(rollback);
    if (!rolled_back) co_return std::nullopt;
  }
  const auto stamp = read_installed_stamp(install_dir);
  std::string version = stamp ? stamp->version : std::string("unknown");
  lifecycle::sync_store_after_rollback(*tx.store, id, version);
  co_return version;
}

rt::Awaitable<std::string> revert_update(UpdateTransaction& tx, fs::path install_dir, std::string error) {
  const std::string id = tx.record.plugin_id;
  // Only the instance this run loaded goes; before its activation nothing
  // of the plugin is loaded that the undo may take away. A version that
  // never loaded is not found; one that outlasts the drain is parked by the
  // unload. Either way the rollback goes on.
  if (tx.loaded_new) (void)co_await lifecycle::unload_plugin_core(tx.registry, id, tx.app);
  const std::optional<std::string> restored = co_await restore_previous_version(tx, install_dir);
  if (!restored) {
    if (!tx.record.from_version) {
      auto guard = tx.store->lock();
      if (guard) drop_partial_first_install(**guard, install_dir.parent_path(), id, install_dir);
    } else {
      lifecycle::record_activation_failure(*tx.store, id, error);
    }
    const UpdateRecovery hint = suggest_update_recovery(*tx.store, id);
    record_update_outcome(*tx.store, tx.record, UpdateOutcome::failed, hint, error);
    co_return error;
  }
  auto root = plugin_context_from_app(tx.app);
  if (!root) {
    const UpdateRecovery hint = suggest_update_recovery(*tx.store, id);
    record_update_outcome(*tx.store, tx.record, UpdateOutcome::failed, hint, error);
    co_return error;
  }
  auto activated = co_await lifecycle::activate_first_install(tx.registry, id, install_dir, *root, tx.app);
  const UpdateRecovery hint = suggest_update_recovery(*tx.store, id);
  if (!activated) {
    lifecycle::record_activation_failure(*tx.store, id, activated.error());
    record_update_outcome(*tx.store, tx.record, UpdateOutcome::failed, hint,
                          fmt::format("{}; re-activate: {}", error, activated.error()));
    co_return error;
  }
  lifecycle::clear_pending_restart(*tx.store, id);
  record_update_outcome(*tx.store, tx.record, UpdateOutcome::reverted, hint, error);
  emit_update_progress(*tx.app, tx.record, "reverted");
  co_return fmt::format("Failed to activate plugin '{}' v{}: {} (rolled back to v{})", id, tx.record.to_version,
                        error, *restored);
}

rt::Awaitable<std::string> remount_previous_binary(UpdateTransaction& tx, std::string error) {
  const std::string id = tx.record.plugin_id;
  const fs::path dir = tx.plugins_dir / id;
  Result<void, std::string> remounted;
  // A failed swap whose old payload could not be put back leaves the new
  // version live: loading it would run the code the run is undoing.
  const auto stamp = read_installed_stamp(dir);
  const bool holds_new = tx.record.from_version && stamp && stamp->version == tx.record.to_version &&
                         !versions_equal(*tx.record.from_version, tx.record.to_version);
  std::error_code ec;
  if (holds_new) {
    remounted = fail(fmt::format("{} holds v{} of the failed install; refusing to remount it", dir.string(),
                                 tx.record.to_version));
  } else if (!tx.was_loaded) {
    // Nothing was unloaded.
  } else if (!fs::is_directory(dir, ec)) {
    remounted = fail(fmt::format("no install dir left at {} to remount", dir.string()));
  } else if (auto root = plugin_context_from_app(tx.app); !root) {
    remounted = fail(std::move(root).error());
  } else {
    auto activated = co_await lifecycle::activate_first_install(tx.registry, id, dir, *root, tx.app);
    if (!activated) remounted = fail(std::move(activated).error());
  }
  const std::string_view label = record_remount_outcome(tx, remounted, error);
  emit_update_progress(*tx.app, tx.record, label);
  co_return error;
}

std::string_view record_remount_outcome(UpdateTransaction& tx, const Result<void, std::string>& remount,
                                        const std::string& error) {
  if (remount) {
    const UpdateRecovery hint = suggest_update_recovery(*tx.store, tx.record.plugin_id);
    record_update_outcome(*tx.store, tx.record, UpdateOutcome::reverted, hint, error);
    return "reverted";
  }
  record_update_outcome(*tx.store, tx.record, UpdateOutcome::failed, UpdateRecovery::restart,
                        fmt::format("{}; remount of the previous binary failed: {}", error, remount.error()));
  return "failed";
}

}  // namespace vorn::plugins::update
