/*
 * Swaps a plugin back to its previous payload in a fixed order: unload, exchange the files, load
 * and activate, then record the result. The plugin's lifecycle lock is held from before the unload
 * to the end, so the reload helpers are called in the form for callers that hold it. The two modes
 * differ in how they fail: an automatic rollback puts the replaced version's files back, while a
 * user's rollback quarantines the plugin.
 */
#include "plugin_host/lifecycle/rollback.hpp"

#include <fmt/format.h>
#include <vorn/log/log.hpp>

#include "plugin_host/lifecycle/store_sync.hpp"
#include "plugin_host/lifecycle/unload_entry.hpp"
#include "install/packaging.hpp"
#include "plugin_host/telemetry.hpp"

namespace vorn::plugins::lifecycle {

namespace {
const vorn::log::Logger kRollbackDiscardLog("Vorn::plugins::lifecycle::rollback");
}  // namespace

rt::Awaitable<ManifestResult> rollback_plugin_to_previous(std::string plugin_id, std::filesystem::path plugin_dir,
                                                          std::shared_ptr<PluginStoreMutex> store,
                                                          std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                          std::shared_ptr<shell::AppHandle> app, bool automatic) {
  std::shared_ptr<rt::AsyncMutex> lifecycle;
  {
    // Only the mutex pointer is taken under the registry lock, which is released before the wait,
    // as the lock order demands.
    auto guard = co_await registry->lock();
    lifecycle = guard->plugin_lifecycle_lock(plugin_id);
  }
  auto held = co_await lifecycle->lock();
  {
    auto guard = co_await registry->lock();
    if (guard->is_parked(plugin_id)) {
      co_return fail(fmt::format(
          "Plugin '{}' library was parked after an unload drain timeout; restart the app before rolling back",
          plugin_id));
    }
    guard->mark_plugin_loaded_at(plugin_id);
  }
  // The old library has to be out of service before its files are exchanged; if the unload fails,
  // nothing on disk has changed.
  if (auto unloaded = co_await unload_plugin_core(registry, plugin_id, app); !unloaded) {
    co_return fail(fmt::format("Failed to unload '{}' before rollback: {}", plugin_id, unloaded.error()));
  }
  // An automatic rollback keeps the version it replaces until the restored
  // one has started: a previous version that no longer starts must not cost
  // the user the one that did.
  const auto rejected = automatic ? packaging::RejectedPayload::keep : packaging::RejectedPayload::discard;
  if (auto rolled = packaging::rollback_install(plugin_dir, rejected); !rolled) co_return fail(rolled.error());

  auto root = plugin_context_from_app(app);
  if (!root) co_return fail(root.error());
  bool from_library = false;
  {
    auto guard = co_await registry->lock();
    from_library = guard->plugin_library_path(plugin_id).has_value();
  }
  ManifestResult manifest = fail(std::string());
  if (from_library) {
    manifest = co_await hot_reload_plugin(registry, plugin_id, *root, app);
  } else {
    // The final true says the lifecycle lock is held; with false, a failing post_init would choose
    // the unload meant for callers without it.
    manifest = co_await activate_first_install(registry, plugin_id, plugin_dir, *root, app, std::nullopt, true);
  }
  // Activation can fail with the plugin still loaded, for instance when the event cannot be sent,
  // so it is unloaded before the files move back.
  if (!manifest && automatic) {
    // Back to where it was: unloaded, quarantined, on its own version.
    if (auto unloaded = co_await unload_plugin_core(registry, plugin_id, app); !unloaded) {
      co_return fail(fmt::format("{}; the restored version could not be unloaded: {}", manifest.error(), unloaded.error()));
    }
    if (auto back = packaging::reinstate_rejected_payload(plugin_dir); !back) {
      co_return fail(fmt::format("{}; the replaced version could not be reinstated: {}", manifest.error(), back.error()));
    }
    co_return manifest;
  }
  // Only a user's rollback gets here with an error. The quarantine's own result is ignored so that
  // the caller sees why activation failed.
  if (!manifest) {
    auto guard = store->lock();
    if (!guard) co_return fail(store_lock_failed_text());
    (void)(*guard)->quarantine(plugin_id, QuarantineReason::load_failed, manifest.error());
    co_return manifest;
  }
  // A user's rollback already discarded the replaced payload during the swap. A leftover here only
  // logs a warning, because the restored version is running.
  if (automatic) {
    if (auto discarded = packaging::discard_rejected_payload(plugin_dir); !discarded) {
      kRollbackDiscardLog.warn("failed to remove the replaced payload after rollback plugin_id={} error={}", plugin_id,
                               discarded.error());
    }
  }
  // Uses the version from the activated manifest. If the store refuses it, the call fails and no
  // incident is recorded, though the restored plugin keeps running.
  if (auto recorded = record_rollback_in_store(*store, plugin_id, manifest->version); !recorded) {
    co_return fail(recorded.error());
  }
  record_plugin_incident(app, "PLUGIN_ROLLBACK", plugin_id,
                         automatic ? "Auto rollback after runtime quarantine" : "User rollback to .previous/");
  co_return manifest;
}

}  // namespace vorn::plugins::lifecycle
