#pragma once
// Bringing the plugin store in line after a lifecycle change (log target
// "Vorn::plugins::lifecycle::store_sync"). Synchronous: each holds the
// store's mutex for its whole run, the save included. Call them with no
// registry lock held.

#include <string>
#include <string_view>

#include <vorn/base/result.hpp>

#include "plugin_store/plugin_store.hpp"

namespace vorn::plugins::lifecycle {

/// "Failed to lock registry: poisoned lock: another task failed inside".
[[nodiscard]] std::string store_lock_failed_text();

/// Records a successful load (active, healthy); failures are only logged.
void clear_pending_restart(PluginStoreMutex& store, std::string_view plugin_id);
/// Records a failed load with `error`; failures are only logged.
void record_activation_failure(PluginStoreMutex& store, std::string_view plugin_id, std::string_view error);
/// After the previous payload became live: active, healthy, `version`, no
/// previous path, the API stamp of the restored manifest; saved.
[[nodiscard]] Result<void, std::string> record_rollback_in_store(PluginStoreMutex& store, std::string_view plugin_id,
                                                                 std::string_view version);
/// record_rollback_in_store with its failure only logged.
void sync_store_after_rollback(PluginStoreMutex& store, std::string_view plugin_id, std::string_view version);

}  // namespace vorn::plugins::lifecycle
