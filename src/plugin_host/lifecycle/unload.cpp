/*
 * Takes one plugin, already out of the registry, from its last running commands to a closed
 * library. The in-flight counter decides the path: at zero the plugin is cleaned out of the host
 * services, shut down, destroyed and closed; otherwise it is parked with its library still mapped.
 * Both paths remove the event handlers, and only the parked one returns the id.
 */
#include "plugin_host/lifecycle/unload.hpp"

#include <chrono>

#include <vorn/log/log.hpp>
#include <vorn/runtime/limits.hpp>
#include <vorn/shell/core/app_handle.hpp>

#include "events/bus.hpp"
#include "plugin_host/context.hpp"
#include "plugin_host/registry/panic_guard.hpp"
#include "plugin_host/telemetry.hpp"

namespace vorn::plugins::lifecycle {

namespace {
const vorn::log::Logger kUnloadLog("Vorn::plugins::registry::unload");
const vorn::log::Logger kFinishLog("Vorn::plugins::lifecycle::finish_unload");
constexpr auto kDrainPoll = std::chrono::milliseconds(10);
}  // namespace

void finish_unload(const std::shared_ptr<shell::AppHandle>& app, std::string_view plugin_id) {
  if (!app) {
    kFinishLog.error("finish_unload called without AppHandle — cannot clear EventBus/capability side effects");
    return;
  }
  if (auto bus = app->try_state<events::EventBus>()) {
    bus->clear_plugin_handlers(plugin_id);
  } else {
    kFinishLog.error("EventBus not in app state during unload — plugin handlers may leak");
  }
  if (auto caps = app->try_state<CapabilityRegistry>()) clear_plugin_capabilities(*caps, plugin_id);
}

rt::Awaitable<std::optional<std::string>> unload_plugin_with_drain(registry::RegisteredPlugin plugin,
                                                                    std::shared_ptr<shell::AppHandle> app) {
  // A copy, because the record is moved away when parking and reset at the end, while the id is
  // still needed after both.
  const std::string id = plugin.id;
  const std::size_t at_start = plugin.in_flight->load();
  if (at_start > 0) kUnloadLog.info("⏳ Waiting for {} in-flight command(s) to finish before unloading '{}'", at_start, id);

  const auto deadline = std::chrono::steady_clock::now() + rt::kDrainTimeout.get();
  // The counter is tested first, so an idle plugin does not sleep at all. The deadline is checked
  // between sleeps, so the wait can run past it by about one poll.
  while (plugin.in_flight->load() != 0 && std::chrono::steady_clock::now() <= deadline) {
    co_await rt::sleep_for(kDrainPoll);
  }

  // Loaded afresh: commands that finish during the last sleep still count as drained.
  if (const std::size_t left = plugin.in_flight->load(); left != 0) {
    const std::string detail = std::to_string(left) +
                               " command(s) still in flight after drain timeout; library parked for process "
                               "lifetime (restart required to remount)";
    kUnloadLog.error("Refusing to dlclose plugin '{}' — {}", id, detail);
    record_plugin_incident(app, "PLUGIN_LIBRARY_PARKED", id, detail);
    finish_unload(app, id);
    plugin.instance->remove_event_handlers();
    // The remaining commands still execute code from this library, so unmapping it would pull that
    // code from under them. For the same reason shutdown() is not called here.
    registry::keep_library_mapped_forever(std::move(plugin));
    co_return id;
  }

  if (at_start > 0) kUnloadLog.info("  All in-flight commands drained for '{}'", id);
  finish_unload(app, id);
  // This instance's own handlers, also without an application handle; before
  // the plugin's mutex is taken, as a running handler may be waiting for it.
  plugin.instance->remove_event_handlers();
  kUnloadLog.info("🛑 Calling shutdown() on plugin '{}'", id);
  {
    auto guard = plugin.instance->lock(id);
    if (!guard) {
      kUnloadLog.error("❌ Plugin '{}' shutdown() skipped: {}", id, guard.error());
    } else {
      // The outer result carries a captured panic, the inner one the plugin's own error. Either is
      // logged and the unload goes on.
      auto result = registry::call_guarded([&] { return (*guard)->plugin()->shutdown(); });
      if (!result) {
        kUnloadLog.error("❌ Plugin '{}' shutdown() panicked: {}", id, result.error());
      } else if (!*result) {
        kUnloadLog.error("❌ Plugin '{}' shutdown() returned error: {}", id, result->error().display());
      }
    }
  }
  kUnloadLog.info("🗑️ Dropping library for plugin '{}' (dlclose/FreeLibrary)", id);
  {
    // The lock protects the instance; a poisoned one is taken anyway here,
    // since nothing else can reach the record any more.
    auto guard = plugin.instance->lock(id);
    // The instance goes before the library, since destroying it runs code that closing unmaps.
    if (guard) {
      (*guard)->destroy_instance();
      (*guard)->close_library();
    }
  }
  plugin = registry::RegisteredPlugin{};  // a poisoned instance is destroyed and closed here
  kUnloadLog.info("✅ Plugin '{}' fully unloaded", id);
  co_return std::nullopt;
}

}  // namespace vorn::plugins::lifecycle
