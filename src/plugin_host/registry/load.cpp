/*
 * Brings the plugins up at start as one sequence: load_all_plugins hands the same registry, root
 * context and store to three stages. The first two create and initialise plugins and put them into
 * the registry; the third reads the loaded ids back from it, runs post_init and unloads those that
 * failed. The store is both input and record: its entries decide what may start, and journal
 * steps, failures and phases are written back as the work goes on. A phase is set before the work
 * it covers, so the stages depend on their order.
 */
#include "plugin_host/registry/load.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <vorn/log/log.hpp>
#include <vorn/shell/core/app_handle.hpp>

#include "events/bus.hpp"
#include "plugin_store/boot_journal.hpp"
#include "install/installed_payload.hpp"
#include "plugin_host/lifecycle/load.hpp"
#include "plugin_host/lifecycle/unload.hpp"
#include "plugin_host/metadata.hpp"
#include "plugin_host/registry/ffi_load.hpp"
#include "plugin_host/registry/panic_guard.hpp"

namespace vorn::plugins::registry {

namespace {

const vorn::log::Logger kRegistryLoadLog("Vorn::plugins::registry::load");

namespace bj = boot_journal;

// The registry words a post_init panic this way; the start-up load reports
// it as a panic of its own.
std::optional<std::string> post_init_panic_text(std::string_view plugin_id, const std::string& error) {
  // Must match the registry's wording exactly, or a panic is reported as an ordinary failure. For
  // id "a", "Plugin 'a' panicked in post_init(): boom" yields "boom", while "bad config" yields
  // nullopt. An error shorter than the prefix just compares unequal.
  const std::string prefix = "Plugin '" + std::string(plugin_id) + "' panicked in post_init(): ";
  if (error.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return error.substr(prefix.size());
}

// Entering a phase closes the one before: its health records, saved like
// journal steps, are flushed here together.
void set_phase(PluginStore& store, HostPhase phase) {
  // Changed before the save, so the stored journal names the new phase before the work of that
  // phase begins.
  store.data.boot_journal.host_phase = phase;
  (void)store.save(phase == HostPhase::loading_plugins ? SaveFlush::journal : SaveFlush::full);
}

void finish_journal(PluginStore& store) {
  // Status and phase are both set before the one save, so they reach the store together.
  store.data.boot_journal.status = BootStatus::complete;
  store.data.boot_journal.host_phase = HostPhase::complete;
  (void)store.save();
}

/// Whether the store keeps a statically linked plugin from starting.
bool static_plugin_blocked(const PluginStore& store, std::string_view id) {
  const ManagedPlugin* entry = store.get(id);
  // A plugin the store has no entry for is not blocked. With an entry, quarantine, being disabled
  // or a pending restart is each enough to hold it back.
  return entry && (entry->health.status == PluginHealthStatus::quarantined || !entry->enabled ||
                   entry->activation == PluginActivation::pending_restart);
}

void load_static_plugins(PluginRegistry& registry, const PluginContext& root, PluginStore& store) {
  for (auto& slot : registry.take_static_plugins()) {
    // Owned per iteration: a skipped plugin is destroyed before the next one.
    std::unique_ptr<plugin_api::Plugin> plugin = std::move(slot);
    // Plugin code, hence the guard. A panic and text that doesn't parse both leave meta empty and
    // end in the same skip.
    auto text = call_guarded([&] { return plugin->metadata(); });
    std::optional<PluginMetadata> meta;
    if (text) {
      if (auto parsed = read_plugin_metadata(*text)) meta = std::move(*parsed);
    }
    // Without metadata there is no id, so this failure can only be logged, not recorded in the
    // store.
    if (!meta) {
      kRegistryLoadLog.error("❌ Static plugin with unreadable metadata — skipping");
      continue;  // the instance is destroyed here
    }
    const std::string id = meta->id;
    // Checked before the context is made and initialize() is called: of a blocked plugin's
    // methods, this loop has called metadata() alone.
    if (static_plugin_blocked(store, id)) {
      kRegistryLoadLog.info("⏭️ Static plugin '{}' is disabled — skipping", id);
      continue;
    }
    kRegistryLoadLog.info("🔌 Initializing static plugin: {}", id);
    auto context = std::make_unique<PluginContext>(PluginContext::for_plugin(root, id));
    // From here the instance owns the plugin and the handlers it subscribes:
    // every way out below removes them before the plugin is destroyed.
    auto instance = std::make_unique<PluginInstance>(std::move(plugin), context->event_subscriptions(),
                                                     context->capability_scope());
    // The unique_ptr above has been moved from, so later calls go through this borrowed pointer.
    // It is valid only while the instance lives.
    plugin_api::Plugin* started = instance->plugin();
    (void)bj::record_boot_step(store, id, bj::kStepInit);
    // Two layers of result: the outer one fails when initialize() panics, the inner one when it
    // returns an error. The context is given away here, which is why the instance took its
    // subscriptions and capability scope from it beforehand.
    auto init = call_guarded([&] { return started->initialize(std::move(context)); });
    if (!init) {
      kRegistryLoadLog.error("❌ Static plugin '{}' panicked in initialize(): {} — skipping", id, init.error());
      (void)store.record_load_failure(id, init.error(), SaveFlush::journal);
      continue;
    }
    if (!*init) {
      const std::string error = init->error().display();
      kRegistryLoadLog.error("❌ Static plugin '{}' failed to initialize: {} — skipping", id, error);
      (void)store.record_load_failure(id, error, SaveFlush::journal);
      continue;
    }
    auto commands = call_guarded([&] { return started->commands(); });
    // Stays empty after a panic in commands(), and the plugin is still registered.
    // open_plugin_library is stricter: there the same panic fails the whole load.
    std::vector<plugin_api::PluginCommand> list;
    if (commands) {
      list = std::move(*commands);
    } else {
      kRegistryLoadLog.error("❌ Static plugin '{}' panicked in commands() — registering with no commands: {}", id,
                 commands.error());
    }
    RegisteredPlugin record;
    record.id = id;
    record.statically_linked = true;
    record.instance = std::make_shared<LockedInstance>(std::move(instance));
    if (auto registered = registry.register_plugin(std::move(record), std::move(list)); !registered) {
      // Two linked-in plugins with one id: the first one stays.
      kRegistryLoadLog.error("❌ Static plugin '{}' not registered: {}", id, registered.error().display());
      // No load failure is recorded, since the store files it by id and it would land on the
      // plugin that stayed.
      continue;
    }
    (void)bj::record_boot_step(store, id, bj::kStepLoaded);
    kRegistryLoadLog.info("✅ Plugin '{}' registered successfully", id);
  }
}

rt::Awaitable<void> load_installed_plugins(PluginRegistry& registry, const PluginContext& root, PluginStore& store) {
  kRegistryLoadLog.info("🔍 Loading plugins from PluginStore...");
  const std::vector<std::string> ids = store.list();
  kRegistryLoadLog.info("  Plugins scheduled for load: {}", debug_list(ids));
  for (const std::string& id : ids) {
    const ManagedPlugin* entry = store.get(id);
    if (!entry) continue;
    // The directory and stamp are copied, so nothing below holds on to the entry while the store
    // is written or the coroutine is suspended.
    const std::filesystem::path dir = entry->paths.active;
    const std::optional<std::uint32_t> entry_stamp = entry->plugin_api_version;

    auto library = canonical_library_path(dir);
    if (!library) {
      kRegistryLoadLog.warn("  ⏭️ No canonical plugin library in {}", dir.string());
      (void)store.record_load_failure(id, "plugin.so not found in plugin directory " + dir.string(), SaveFlush::journal);
      continue;
    }
    auto stamp = read_installed_api_version(dir);
    // The stamp read from the installed directory wins; the store's is the fallback. If the
    // directory has none and the store says 5 while the host expects 6, the plugin is refused
    // before its library is opened. With neither, the check passes, and open_plugin_library still
    // compares the version in the library's own record.
    if (!stamp) stamp = entry_stamp;
    if (auto api = check_stamped_api_version(stamp); !api) {
      kRegistryLoadLog.error("  ❌ Not loading plugin '{}': {}", id, api.error());
      (void)bj::record_boot_step(store, id, bj::kStepAbiMismatch);
      (void)store.record_load_failure(id, api.error(), SaveFlush::journal);
      continue;
    }
    kRegistryLoadLog.info("  📚 Loading plugin library: {}", library->string());
    (void)bj::record_boot_step(store, id, bj::kStepDlopen);
    // Awaited one at a time, so the dlopen step saved just before belongs to the library now
    // loading. Success yields the id the loaded step is filed under; a failure is filed under the
    // store's id.
    auto loaded = co_await lifecycle::load_plugin_from_library(registry, *library, root);
    if (loaded) {
      (void)bj::record_boot_step(store, *loaded, bj::kStepLoaded);
      kRegistryLoadLog.info("  ✅ Loaded plugin: {}", *loaded);
    } else {
      const std::string error = loaded.error().display();
      kRegistryLoadLog.error("  ❌ Failed to load plugin '{}': {}", id, error);
      (void)store.record_load_failure(id, error, SaveFlush::journal);
    }
  }
}

rt::Awaitable<void> drop_failed_plugin(PluginRegistry& registry, const std::shared_ptr<shell::AppHandle>& app,
                                       const std::string& id) {
  auto removed = registry.remove_plugin_from_registry(id);
  if (removed) {
    // The removed plugin is moved into the unload. If that hands something back, the registry
    // marks it as parked, and a later load of a parked id is refused.
    if (auto parked = co_await lifecycle::unload_plugin_with_drain(std::move(*removed), app)) {
      registry.mark_library_parked(*parked);
    }
    co_return;
  }
  kRegistryLoadLog.warn("Could not unload '{}' after post_init failure ({}) — retiring in-place", id, removed.error().display());
  if (app) {
    // The draining unload did not run on this path, so event handlers and capabilities are cleared
    // by id before the plugin is retired. Either step is skipped when the app doesn't hold that
    // state.
    if (auto bus = app->try_state<events::EventBus>()) bus->clear_plugin_handlers(id);
    if (auto caps = app->try_state<CapabilityRegistry>()) clear_plugin_capabilities(*caps, id);
  }
  registry.retire_plugin_in_place(id);
}

rt::Awaitable<void> run_post_init(PluginRegistry& registry, const PluginContext& root, PluginStore& store) {
  kRegistryLoadLog.info("🔗 Running post_init for all plugins...");
  std::vector<std::string> succeeded;
  // Failures are collected and handled after the loop, so no plugin is removed while the loaded
  // ids are still being walked.
  std::vector<std::pair<std::string, std::string>> failed;
  for (const std::string& id : registry.list_loaded_plugin_ids()) {
    kRegistryLoadLog.debug("  post_init: {}", id);
    PostInitOutcome outcome = registry.post_init_plugin(id);
    switch (outcome.status) {
      case PostInitOutcome::Status::NotLoaded:
      case PostInitOutcome::Status::Succeeded:
        succeeded.push_back(id);
        break;
      case PostInitOutcome::Status::LockPoisoned:
      case PostInitOutcome::Status::Failed: {
        const std::string error = outcome.error.display();
        // A panic is shortened for the store: the registry's full sentence ending in "boom"
        // becomes "post_init panicked: boom". Other errors keep their text.
        if (auto panic = post_init_panic_text(id, error)) {
          kRegistryLoadLog.error("  ❌ post_init panicked for {}: {}", id, *panic);
          failed.emplace_back(id, "post_init panicked: " + *panic);
        } else {
          kRegistryLoadLog.error("  ❌ post_init failed for {}: {}", id, error);
          failed.emplace_back(id, error);
        }
        break;
      }
    }
  }
  // Every post_init above has run: nothing is at risk between these
  // records, so one save writes them all (a save per plugin rewrote the
  // whole store twice for each).
  if (!succeeded.empty()) {
    // Must come before the success records, because their save also writes these steps.
    bj::append_boot_steps(store, succeeded, bj::kStepPostInit);
    (void)store.record_load_successes(succeeded, SaveFlush::journal);
  }
  const auto& app = root.services().app_handle;
  for (const auto& [id, message] : failed) {
    (void)bj::record_boot_step(store, id, bj::kStepPostInitFailed);
    (void)store.record_load_failure(id, message, SaveFlush::journal);
    // Comes after the step and the failure are recorded, so the store already names the plugin if
    // its teardown ends the process.
    co_await drop_failed_plugin(registry, app, id);
  }
  kRegistryLoadLog.info("✅ post_init complete");
}

}  // namespace

// The root context is taken by value and stays in this coroutine's frame. The stages borrow it by
// reference across their suspensions, so each must be awaited here and not detached.
rt::Awaitable<void> load_all_plugins(PluginRegistry& registry, PluginContext root_context, PluginStore& store,
                                     bool safe_mode) {
  kRegistryLoadLog.info("🔌 Starting plugin system initialization...");
  // This path doesn't take the static plugins out of the registry, so none of them is initialised
  // or destroyed here.
  if (safe_mode) {
    kRegistryLoadLog.info("⏭️ Skipping plugin load (--safe-mode)");
    set_phase(store, HostPhase::loading_plugins);
    set_phase(store, HostPhase::post_init);
    set_phase(store, HostPhase::webview_ready);
    finish_journal(store);
    co_return;
  }
  set_phase(store, HostPhase::loading_plugins);
  load_static_plugins(registry, root_context, store);
  co_await load_installed_plugins(registry, root_context, store);
  kRegistryLoadLog.info("✅ Dynamic plugin loading complete");
  set_phase(store, HostPhase::post_init);

  // Both loading stages are over by now, so a plugin's post_init runs after every loaded plugin
  // has been through initialize().
  co_await run_post_init(registry, root_context, store);
  set_phase(store, HostPhase::webview_ready);
  finish_journal(store);
  kRegistryLoadLog.info("✅ Plugin registry loaded {} plugins", registry.list_loaded_plugin_ids().size());
}

rt::Awaitable<void> load_all_plugins_blocking(std::shared_ptr<SharedPluginRegistry> registry,
                                              PluginContext root_context, PluginStore& store, bool safe_mode) {
  // The guard is destroyed before the registry parameter, so the shared pointer keeps the lock
  // alive until it is released, even if the caller has dropped its own pointer.
  auto guard = co_await registry->lock();
  co_await load_all_plugins(*guard, std::move(root_context), store, safe_mode);
}

}  // namespace vorn::plugins::registry
