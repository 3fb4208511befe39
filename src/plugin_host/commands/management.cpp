/*
 * Carries out requests to change one plugin, keeping its store entry and its loaded instance in
 * the registry in step. The order of the two halves matters: disabling and uninstalling unload
 * first and then change the store, while enabling writes the store first and then loads. State
 * changes are emitted only after those steps have succeeded. Nothing already done is undone when a
 * later step fails, so an error reply can follow a change that was partly made.
 */
#include "plugin_host/commands/management.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <vorn/log/log.hpp>
#include <vorn/shell/core/app_handle.hpp>

#include "plugin_host/commands/app_ref.hpp"
#include "plugin_host/context.hpp"
#include "plugin_host/lifecycle/reload.hpp"
#include "plugin_host/lifecycle/rollback.hpp"
#include "plugin_host/lifecycle/store_sync.hpp"
#include "plugin_host/lifecycle/unload_entry.hpp"
#include "install/packaging.hpp"
#include "plugin_store/plugin_id.hpp"
#include "plugin_host/registry/command_error.hpp"

namespace vorn::plugins::commands {

namespace {
const vorn::log::Logger kManagementLog("Vorn::plugins::commands::management");
namespace fs = std::filesystem;

std::string lock_error() { return plugin_error_to_ipc(registry_lock_error(rt::kPoisonedLockText)); }

// Callers pass a failed emit on as their own error, although by then the plugin's state has
// already changed.
Result<void, std::string> emit_state_changed(shell::AppHandle& app, std::string_view event,
                                             const std::string& plugin_id) {
  plugin_api::JsonValue payload = plugin_api::JsonValue::object();
  payload["event"] = std::string(event);
  payload["plugin_id"] = plugin_id;
  if (auto sent = app.emit("plugin:state_changed", payload); !sent) return fail("Failed to emit event: " + sent.error());
  return {};
}

// The plugin's active directory, or `missing` as the error.
Result<fs::path, std::string> active_dir(PluginStoreMutex& store, const std::string& plugin_id, std::string missing) {
  // The lock spans both the lookup and the copy of the path: `entry` points into the store and may
  // be used only under the guard. The caller gets a path of its own and can await with the store
  // unlocked.
  auto guard = store.lock();
  if (!guard) return fail(lock_error());
  const ManagedPlugin* entry = (*guard)->get(plugin_id);
  if (entry == nullptr) return fail(std::move(missing));
  return entry->paths.active;
}

plugin_api::JsonValue null() { return plugin_api::JsonValue(); }
}  // namespace

// Runs in the order check, unload, store removal, directory removal. An id the store does not know
// passes the bundled check, so for such an id the later steps decide the reply.
rt::Awaitable<ManagementReply> uninstall_plugin(SharedStore store, SharedRegistry runtime, std::string plugin_id,
                                                shell::AppHandle& app) {
  if (auto ok = validate_plugin_id(plugin_id); !ok) co_return fail(ok.error());
  kManagementLog.info("🗑️ Uninstalling plugin: {}", plugin_id);
  {
    // The block ends the guard before the co_await below, so other store users are not held up
    // while the unload is pending.
    auto guard = store->lock();
    if (!guard) co_return fail(lock_error());
    const ManagedPlugin* entry = (*guard)->get(plugin_id);
    if (entry != nullptr && entry->source == PluginSource::bundled) {
      co_return fail(
          fmt::format("Plugin '{}' is bundled with this build and cannot be uninstalled", plugin_id));
    }
  }
  // Unloading comes first so that the files are not deleted under a loaded library. If it fails,
  // the store entry and the directory are left as they were.
  if (auto unloaded = co_await lifecycle::unload_plugin_entry(runtime, plugin_id, app_ref(app)); !unloaded) {
    co_return fail(unloaded.error());
  }
  auto guard = store->lock();
  if (!guard) co_return fail(lock_error());
  if (auto removed = (*guard)->remove(plugin_id); !removed) co_return fail(removed.error());
  auto dir = plugin_install_dir(app, plugin_id);
  if (!dir) co_return fail(dir.error());
  std::error_code ec;
  // symlink_status looks at the link itself. Following it would report a link whose target is gone
  // as missing, and the dead link would stay behind.
  if (fs::exists(fs::symlink_status(*dir, ec))) {
    kManagementLog.info("🗑️ Cleaning up leftover plugin directory for '{}': {}", plugin_id, dir->string());
    // A link (a developer's plugin linked in) goes as a link.
    if (auto removed = packaging::remove_path(*dir); !removed) {
      co_return fail("Failed to remove plugin directory: " + removed.error());
    }
  }
  if (auto sent = emit_state_changed(app, "uninstalled", plugin_id); !sent) co_return fail(sent.error());
  kManagementLog.info("🗑️ Plugin '{}' uninstalled", plugin_id);
  co_return null();
}

// The store is marked only after a successful unload; if the unload fails, the plugin keeps its
// enabled state in the store.
rt::Awaitable<ManagementReply> disable_plugin(SharedStore store, SharedRegistry runtime, std::string plugin_id,
                                              shell::AppHandle& app) {
  if (auto ok = validate_plugin_id(plugin_id); !ok) co_return fail(ok.error());
  kManagementLog.info("⏸️ Disabling plugin: {}", plugin_id);
  if (auto unloaded = co_await lifecycle::unload_plugin_entry(runtime, plugin_id, app_ref(app)); !unloaded) {
    co_return fail(unloaded.error());
  }
  {
    auto guard = store->lock();
    if (!guard) co_return fail(lock_error());
    if (auto disabled = (*guard)->disable(plugin_id); !disabled) co_return fail(disabled.error());
  }
  if (auto sent = emit_state_changed(app, "disabled", plugin_id); !sent) co_return fail(sent.error());
  kManagementLog.info("⏸️ Plugin '{}' disabled", plugin_id);
  co_return null();
}

rt::Awaitable<ManagementReply> enable_plugin(SharedStore store, SharedRegistry runtime, std::string plugin_id,
                                             shell::AppHandle& app) {
  if (auto ok = validate_plugin_id(plugin_id); !ok) co_return fail(ok.error());
  kManagementLog.info("✅ Enabling plugin: {}", plugin_id);
  fs::path dir;
  {
    auto guard = store->lock();
    if (!guard) co_return fail(lock_error());
    // The entry is read back under the same guard that enabled it, so no other store user can
    // change it between the two steps.
    if (auto enabled = (*guard)->enable(plugin_id); !enabled) co_return fail(enabled.error());
    const ManagedPlugin* entry = (*guard)->get(plugin_id);
    if (entry == nullptr) co_return fail(fmt::format("Plugin '{}' not found after enable", plugin_id));
    dir = entry->paths.active;
  }
  auto handle = app_ref(app);
  auto root = plugin_context_from_app(handle);
  if (!root) co_return fail(root.error());
  // One enable of a plugin at a time, under its lifecycle lock: a second
  // enable meanwhile (a double click) finds the plugin loaded by the first
  // and loads nothing, so initialize() runs once.
  lifecycle::ManifestResult loaded = fail(std::string());
  bool running = false;
  {
    std::shared_ptr<rt::AsyncMutex> lifecycle_lock;
    {
      // The registry is locked just long enough to fetch the plugin's own lock. Waiting for that
      // lock with the registry still locked would deadlock, because its holder locks the registry
      // again below.
      auto guard = co_await runtime->lock();
      lifecycle_lock = guard->plugin_lifecycle_lock(plugin_id);
    }
    auto held = co_await lifecycle_lock->lock();
    {
      // Asked only once the lifecycle lock is held, since an earlier answer could be out of date.
      // With two quick enables, the second waits above, then reads true here, skips the load and
      // still replies with success.
      auto guard = co_await runtime->lock();
      running = guard->is_loaded(plugin_id);
    }
    if (!running) {
      loaded = co_await lifecycle::activate_first_install(runtime, plugin_id, dir, *root, handle, std::nullopt, true);
    }
  }
  // `loaded` still holds its initial empty failure when the plugin was already running, so it has
  // a meaning only together with `!running`.
  if (!running && !loaded) {
    const std::string& e = loaded.error();
    kManagementLog.error("❌ Plugin '{}' failed to load after enable: {}", plugin_id, e);
    // The enable is not taken back: the entry is marked as pending a restart and the failure is
    // recorded with it. If the store cannot be locked, this is skipped and the caller still gets
    // the load error.
    if (auto guard = store->lock()) {
      (void)(*guard)->mark_pending_restart(plugin_id);
      (void)(*guard)->record_load_failure(plugin_id, e);
    }
    co_return fail(fmt::format("Plugin '{}' was enabled in the store but failed to load: {}", plugin_id, e));
  }
  lifecycle::clear_pending_restart(*store, plugin_id);
  if (auto sent = emit_state_changed(app, "enabled", plugin_id); !sent) co_return fail(sent.error());
  kManagementLog.info("✅ Plugin '{}' enabled", plugin_id);
  co_return null();
}

// Takes no store, so the plugin's entry there is not touched by this command; disable_plugin is
// the one that also records the change.
rt::Awaitable<ManagementReply> unload_plugin(SharedRegistry runtime, std::string plugin_id, shell::AppHandle& app) {
  if (auto ok = validate_plugin_id(plugin_id); !ok) co_return fail(ok.error());
  kManagementLog.info("📤 Explicitly unloading plugin: {}", plugin_id);
  if (auto unloaded = co_await lifecycle::unload_plugin_entry(runtime, plugin_id, app_ref(app)); !unloaded) {
    co_return fail(unloaded.error());
  }
  if (auto sent = emit_state_changed(app, "unloaded", plugin_id); !sent) co_return fail(sent.error());
  kManagementLog.info("✅ Plugin '{}' unloaded", plugin_id);
  co_return null();
}

// Needs a store entry for the active directory but, unlike enable_plugin, does not call the
// store's enable. The pending-restart mark is cleared only after the load succeeded.
rt::Awaitable<ManagementReply> load_plugin(SharedStore store, SharedRegistry runtime, std::string plugin_id,
                                           shell::AppHandle& app) {
  if (auto ok = validate_plugin_id(plugin_id); !ok) co_return fail(ok.error());
  kManagementLog.info("📥 Explicitly loading plugin: {}", plugin_id);
  auto dir = active_dir(*store, plugin_id, fmt::format("Plugin '{}' not installed", plugin_id));
  if (!dir) co_return fail(dir.error());
  auto handle = app_ref(app);
  auto root = plugin_context_from_app(handle);
  if (!root) co_return fail(root.error());
  auto loaded = co_await lifecycle::load_plugin_entry(runtime, plugin_id, *dir, *root, handle);
  if (!loaded) co_return fail(loaded.error());
  lifecycle::clear_pending_restart(*store, plugin_id);
  if (auto sent = emit_state_changed(app, "loaded", plugin_id); !sent) co_return fail(sent.error());
  kManagementLog.info("✅ Plugin '{}' loaded", plugin_id);
  co_return null();
}

rt::Awaitable<ManagementReply> reload_plugin(SharedRegistry registry, SharedStore store, shell::AppHandle& app,
                                             std::string plugin_id) {
  kManagementLog.info("🔄 Hot-reloading plugin: {}", plugin_id);
  auto handle = app_ref(app);
  auto root = plugin_context_from_app(handle);
  if (!root) co_return fail(root.error());
  auto reloaded = co_await lifecycle::reload_plugin_entry(registry, plugin_id, *root, handle);
  if (!reloaded) co_return fail(reloaded.error());
  // Cleared before the manifest is serialised: the reload has taken effect by now, even if writing
  // the reply fails.
  lifecycle::clear_pending_restart(*store, plugin_id);
  auto value = reloaded->to_value();
  if (!value) co_return fail(value.error().text());
  co_return std::move(*value);
}

rt::Awaitable<ManagementReply> rollback_plugin(SharedStore store, SharedRegistry runtime, std::string plugin_id,
                                               shell::AppHandle& app) {
  if (auto ok = validate_plugin_id(plugin_id); !ok) co_return fail(ok.error());
  // The directory is read before the rollback, and the store is unlocked again by the time the
  // rollback receives it.
  auto dir = active_dir(*store, plugin_id, plugin_not_found_text(plugin_id));
  if (!dir) co_return fail(dir.error());
  auto rolled =
      co_await lifecycle::rollback_plugin_to_previous(plugin_id, *dir, store, runtime, app_ref(app), false);
  if (!rolled) co_return fail(rolled.error());
  if (auto sent = emit_state_changed(app, "rolled_back", plugin_id); !sent) co_return fail(sent.error());
  co_return null();
}

}  // namespace vorn::plugins::commands
