/*
 * Brings the plugin store in line with a load or rollback that has already happened, one locked
 * pass per call. The load recorders return nothing and turn a poisoned lock or a refused record
 * into a warning, so bookkeeping cannot fail the activation it follows. The rollback recorder
 * hands its error back, and a thin wrapper turns that into a warning too.
 */
#include "plugin_host/lifecycle/store_sync.hpp"

#include <vorn/log/log.hpp>

#include "install/installed_payload.hpp"

namespace vorn::plugins::lifecycle {

namespace {
const vorn::log::Logger kStoreSyncLog("Vorn::plugins::lifecycle::store_sync");
}

std::string store_lock_failed_text() { return "Failed to lock registry: " + std::string(rt::kPoisonedLockText); }

void clear_pending_restart(PluginStoreMutex& store, std::string_view plugin_id) {
  auto guard = store.lock();
  if (!guard) {
    kStoreSyncLog.warn("registry lock poisoned while clearing pending_restart plugin_id={} error={}", plugin_id,
              guard.error().message());
    return;
  }
  if (auto r = (*guard)->record_load_success(plugin_id); !r) {
    kStoreSyncLog.warn("failed to clear pending_restart after in-process activation plugin_id={} error={}", plugin_id,
              r.error());
  }
}

void record_activation_failure(PluginStoreMutex& store, std::string_view plugin_id, std::string_view error) {
  auto guard = store.lock();
  if (!guard) {
    kStoreSyncLog.warn("registry lock poisoned while recording load failure plugin_id={} error={}", plugin_id,
              guard.error().message());
    return;
  }
  if (auto r = (*guard)->record_load_failure(plugin_id, error); !r) {
    kStoreSyncLog.warn("failed to record load failure after activation error plugin_id={} error={}", plugin_id, r.error());
  }
}

Result<void, std::string> record_rollback_in_store(PluginStoreMutex& store, std::string_view plugin_id,
                                                   std::string_view version) {
  auto guard = store.lock();
  if (!guard) return fail(store_lock_failed_text());
  PluginStore& s = **guard;
  // Each step returns early on failure, so a refused mark leaves the entry's version and paths
  // below untouched and the final save is not reached.
  VORN_TRY_VOID(s.mark_active(plugin_id));
  VORN_TRY_VOID(s.record_load_success(plugin_id));
  // An id without an entry skips the field updates, but the save still runs.
  if (auto it = s.data.plugins.find(std::string(plugin_id)); it != s.data.plugins.end()) {
    ManagedPlugin& entry = it->second;
    // The stamp is read from the payload at the active path, so the rollback must have put the
    // restored files there before this call.
    const auto stamp = read_installed_api_version(entry.paths.active);
    // The previous payload has just become the live one.
    entry.paths.previous.reset();
    entry.version = std::string(version);
    entry.plugin_api_version = stamp;
  }
  return s.save();
}

void sync_store_after_rollback(PluginStoreMutex& store, std::string_view plugin_id, std::string_view version) {
  if (auto r = record_rollback_in_store(store, plugin_id, version); !r) {
    kStoreSyncLog.warn("failed to sync PluginStore after packaging rollback plugin_id={} error={}", plugin_id, r.error());
  }
}

}  // namespace vorn::plugins::lifecycle
