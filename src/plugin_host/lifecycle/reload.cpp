/*
 * Brings one plugin into service at run time, either by replacing a loaded library or by starting
 * a freshly installed one. load_plugin_entry picks the path from whether the registry has a
 * library path for the id. Both paths open the library without the registry lock, run
 * activate_plugin on the id the load returns, and then send the event. Only the hot reload falls
 * back to the previous payload, and only when the load itself fails. The registry is the shared
 * state: it is locked for short lookups and edits and let go before plugin code, draining or file
 * work runs.
 */
#include "plugin_host/lifecycle/reload.hpp"

#include <fmt/format.h>
#include <vorn/log/log.hpp>
#include <vorn/shell/core/app_handle.hpp>

#include "install/installed_payload.hpp"
#include "plugin_host/lifecycle/load.hpp"
#include "plugin_host/lifecycle/store_sync.hpp"
#include "plugin_host/lifecycle/unload.hpp"
#include "plugin_host/lifecycle/unload_entry.hpp"
#include "install/packaging.hpp"
#include "plugin_store/plugin_store.hpp"
#include "plugin_host/telemetry.hpp"

namespace vorn::plugins::lifecycle {

namespace {
const vorn::log::Logger kReloadLog("Vorn::plugins::lifecycle::reload");
const vorn::log::Logger kLifecycleUnloadLog("Vorn::plugins::lifecycle::unload");

using registry::PostInitOutcome;

// "plugin:reloaded": {"plugin_id", "manifest"[, "tx_id", "ack_timeout_ms"]}.
Result<void, std::string> emit_reloaded(const std::shared_ptr<shell::AppHandle>& app,
                                        const PluginExtensionManifest& manifest, bool first_install,
                                        const std::optional<std::string>& tx_id) {
  // Without an app handle nothing is sent and the call still succeeds, so a reload does not fail
  // for want of a listener.
  if (!app) return {};
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["plugin_id"] = manifest.id;
  auto value = manifest.to_value();
  // A manifest that cannot be turned into JSON travels as null; the event still goes out with its
  // plugin_id.
  payload["manifest"] = value ? std::move(*value) : nlohmann::ordered_json();
  if (first_install) {
    // On a first install the key is present even without a value, as null; a hot reload leaves out
    // both keys.
    payload["tx_id"] = tx_id ? nlohmann::ordered_json(*tx_id) : nlohmann::ordered_json();
    payload["ack_timeout_ms"] = kActivationAckTimeoutMs;
  }
  if (auto sent = app->emit("plugin:reloaded", payload); !sent) {
    return fail(fmt::format("Failed to emit plugin:reloaded event: {}", sent.error()));
  }
  return {};
}

// The lock is released on return, so callers can lock the registry again afterwards.
rt::Awaitable<bool> is_parked(std::shared_ptr<registry::SharedPluginRegistry> registry, std::string plugin_id) {
  auto guard = co_await registry->lock();
  co_return guard->is_parked(plugin_id);
}
}  // namespace

// Copies the instance pointer out under the registry lock so post_init can run after the lock is
// released; the shared pointer keeps the instance alive even if the id leaves the registry
// meanwhile. The metadata is read in a second locked section, so an id that has none by then fails
// there.
rt::Awaitable<ManifestResult> activate_plugin(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                              std::string plugin_id, std::shared_ptr<shell::AppHandle> app,
                                              bool lifecycle_held) {
  std::shared_ptr<registry::LockedInstance> instance;
  {
    auto guard = co_await registry->lock();
    instance = guard->plugin_instance(plugin_id);
  }
  // post_init runs under the plugin's own mutex only: it may dispatch.
  const PostInitOutcome outcome = instance ? registry::run_post_init(*instance, plugin_id) : PostInitOutcome{};
  // Lets go of this reference before a possible unload below, so the coroutine does not keep the
  // instance alive across it.
  instance.reset();
  if (outcome.status == PostInitOutcome::Status::LockPoisoned) co_return fail(outcome.error.text());
  if (outcome.status == PostInitOutcome::Status::Failed) {
    const std::string text = fmt::format("post_init failed for '{}': {}", plugin_id, outcome.error.display());
    kLifecycleUnloadLog.error("❌ {}", text);
    Result<void, std::string> unloaded;
    // The lifecycle lock is not re-entrant, so a caller that holds it must pass true here to get
    // the core variant.
    if (lifecycle_held) {
      unloaded = co_await unload_plugin_core(registry, plugin_id, app);
    } else {
      unloaded = co_await unload_plugin_entry(registry, plugin_id, app);
    }
    // An unload error is only logged; the caller gets the post_init text, which is the first
    // cause.
    if (!unloaded) {
      kLifecycleUnloadLog.warn("failed to unload plugin after post_init failure plugin_id={} error={}", plugin_id,
                      unloaded.error());
    }
    co_return fail(text);
  }

  std::optional<PluginMetadata> metadata;
  {
    auto guard = co_await registry->lock();
    guard->mark_plugin_loaded_at(plugin_id);
    metadata = guard->plugin_metadata(plugin_id);
  }
  if (!metadata) co_return fail(fmt::format("Plugin '{}' not found after activation", plugin_id));
  if (!app) co_return PluginExtensionManifest::from_metadata(std::move(*metadata), fail(std::string("no app")));
  co_return PluginExtensionManifest::from_metadata(std::move(*metadata), *app);
}

rt::Awaitable<ManifestResult> reload_plugin_entry(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                  std::string plugin_id, const PluginContext& root,
                                                  std::shared_ptr<shell::AppHandle> app) {
  // The mutex is fetched under the registry lock but awaited after that lock is gone. Waiting for
  // it with the registry locked would reverse the lock order and could deadlock with a holder that
  // needs the registry.
  std::shared_ptr<rt::AsyncMutex> lifecycle;
  {
    auto guard = co_await registry->lock();
    lifecycle = guard->plugin_lifecycle_lock(plugin_id);
  }
  // Held in this frame until the awaited reload has finished. The local shared pointer is declared
  // first, so the mutex outlives its guard.
  auto held = co_await lifecycle->lock();
  co_return co_await hot_reload_plugin(std::move(registry), std::move(plugin_id), root, std::move(app));
}

rt::Awaitable<ManifestResult> load_plugin_entry(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                std::string plugin_id, std::filesystem::path install_dir,
                                                const PluginContext& root, std::shared_ptr<shell::AppHandle> app) {
  // There is no library path both for an id that is not loaded and for a static plugin; either
  // goes to the first-install path.
  bool from_library = false;
  {
    auto guard = co_await registry->lock();
    from_library = guard->plugin_library_path(plugin_id).has_value();
  }
  if (from_library) co_return co_await reload_plugin_entry(std::move(registry), std::move(plugin_id), root, std::move(app));
  co_return co_await activate_first_install(std::move(registry), std::move(plugin_id), std::move(install_dir), root,
                                            std::move(app));
}

rt::Awaitable<ManifestResult> hot_reload_plugin(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                std::string plugin_id, const PluginContext& root,
                                                std::shared_ptr<shell::AppHandle> app) {
  if (co_await is_parked(registry, plugin_id)) {
    co_return fail(parked_refusal_text(plugin_id));
  }
  // The path is copied out because the record that came from it is moved into the unload and gone
  // by the time of the new load.
  std::filesystem::path library_path;
  registry::RegisteredPlugin record;
  {
    auto guard = co_await registry->lock();
    auto path = guard->plugin_library_path(plugin_id);
    if (!path) co_return fail(fmt::format("Plugin '{}' is not loaded or is a static plugin", plugin_id));
    library_path = *path;
    guard->mark_plugin_loaded_at(plugin_id);
    // Removal happens in the same locked section as the path lookup, so no other task can change
    // the entry in between. Once it is out of the registry, the drain can run without the lock.
    auto removed = guard->remove_plugin_from_registry(plugin_id);
    if (!removed) co_return fail(removed.error().display());
    record = std::move(*removed);
  }
  // A value here means the drain did not finish and the old library stays parked. The id is marked
  // so that later loads are refused, and no new library is opened now.
  if (auto parked = co_await unload_plugin_with_drain(std::move(record), app); parked) {
    auto guard = co_await registry->lock();
    guard->mark_library_parked(plugin_id);
    co_return fail(parked_after_drain_text(plugin_id));
  }
  const std::filesystem::path plugin_dir = library_path.parent_path();
  if (plugin_dir.empty()) co_return fail(fmt::format("Invalid plugin library path for '{}'", plugin_id));

  // Placeholder only: each branch below assigns it or returns before it is read.
  ManifestResult manifest = fail(std::string());
  auto loaded = co_await load_plugin_from_library_unlocked(registry, library_path, root);
  if (loaded) {
    // A failed activation is returned as it is, without a rollback; a failing post_init has
    // already unloaded the plugin. The last argument is true because the caller holds the
    // lifecycle lock.
    manifest = co_await activate_plugin(registry, *loaded, app, true);
    if (!manifest) co_return manifest;
  } else {
    const std::string e = loaded.error().display();
    kReloadLog.error("❌ Reload failed for '{}': {} — attempting rollback", plugin_id, e);
    if (auto rolled = packaging::rollback_install(plugin_dir); !rolled) {
      co_return fail(fmt::format("Reload failed ({}) and rollback failed: {}", e, rolled.error()));
    }
    // Recorded once the files are swapped, before the restored payload is loaded, so the incident
    // stands even if that load fails.
    record_plugin_incident(app, "PLUGIN_ROLLBACK", plugin_id, "Auto rollback after reload failure");
    // Looked up afresh in the directory, since the files there have just been replaced.
    auto restored = canonical_library_path(plugin_dir);
    if (!restored) co_return fail(fmt::format("Rollback completed but no library found for '{}'", plugin_id));
    auto reloaded = co_await load_plugin_from_library_unlocked(registry, *restored, root);
    if (!reloaded) co_return fail(fmt::format("Reload failed and rollback reload failed: {}", reloaded.error().display()));
    manifest = co_await activate_plugin(registry, *reloaded, app, true);
    if (!manifest) co_return manifest;
    // Runs after activation because the version comes from the restored plugin's manifest. Without
    // an app or a store in its state the sync is skipped.
    if (auto store = app ? app->try_state<PluginStoreMutex>() : nullptr) {
      sync_store_after_rollback(*store, plugin_id, manifest->version);
    }
  }
  // An error from here does not mean the plugin is unloaded: it is already active and only the
  // event failed.
  if (auto sent = emit_reloaded(app, *manifest, false, std::nullopt); !sent) co_return fail(sent.error());
  kReloadLog.info("✅ Plugin '{}' hot-reloaded ({})", manifest->id, "ManualOrInstall");
  co_return manifest;
}

rt::Awaitable<ManifestResult> activate_first_install(std::shared_ptr<registry::SharedPluginRegistry> registry,
                                                     std::string plugin_id, std::filesystem::path install_dir,
                                                     const PluginContext& root, std::shared_ptr<shell::AppHandle> app,
                                                     std::optional<std::string> tx_id, bool lifecycle_held) {
  kReloadLog.info("🆕 Plugin '{}' — activating freshly installed bundle from {}", plugin_id, install_dir.string());
  // Asked by the given id before the disk is touched; the load makes its own check by directory
  // name.
  if (co_await is_parked(registry, plugin_id)) {
    co_return fail(parked_refusal_text(plugin_id));
  }
  auto library = canonical_library_path(install_dir);
  if (!library) {
    co_return fail(fmt::format("No library found in install directory for plugin '{}' ({})", plugin_id,
                               install_dir.string()));
  }
  kReloadLog.info("  Located dylib for '{}': {}", plugin_id, library->string());
  // A failure here has no rollback, unlike in hot_reload_plugin; the error goes straight to the
  // caller.
  auto loaded = co_await load_plugin_from_library_unlocked(registry, *library, root);
  if (!loaded) {
    co_return fail(fmt::format("load_plugin_from_library failed for '{}': {}", plugin_id, loaded.error().display()));
  }
  // This function never takes the lifecycle lock itself, so the flag is passed on unchanged for
  // activate_plugin to choose its unload.
  auto manifest = co_await activate_plugin(registry, *loaded, app, lifecycle_held);
  if (!manifest) co_return manifest;
  if (auto sent = emit_reloaded(app, *manifest, true, tx_id); !sent) co_return fail(sent.error());
  kReloadLog.info("✅ Plugin '{}' activated in-place (first-install path)", manifest->id);
  co_return manifest;
}

}  // namespace vorn::plugins::lifecycle
