#include "app_teardown.hpp"

#include <string>
#include <vector>

#include "plugins/context.hpp"
#include "plugins/lifecycle/unload.hpp"
#include "plugins/registry/plugin_registry.hpp"
#include "vorn/log/config.hpp"
#include "vorn/log/log.hpp"
#include "vorn/runtime/runtime.hpp"

namespace vorn::app_teardown {

namespace {

const vorn::log::Logger kLog("Vorn::app_teardown");

namespace registry = plugins::registry;

}  // namespace

bool shut_down_and_unload_plugins(shell::AppHandle& app) {
  auto shared = app.try_state<registry::SharedPluginRegistry>();
  if (!shared) return true;
  auto guard = shared->try_lock();
  if (!guard) {
    kLog.error("❌ Plugin registry still held by a task that did not stop; plugins stay loaded");
    return false;
  }
  registry::PluginRegistry& plugins = **guard;
  plugins.shutdown_all();

  // The services hold no plugin code after finish_unload; the application
  // outlives this call, so the handle given to it does not own it.
  const std::shared_ptr<shell::AppHandle> app_ptr(std::shared_ptr<void>(), &app);
  const std::vector<std::string> ids = plugins.list_loaded_plugin_ids();
  bool all_closed = true;
  for (const std::string& id : ids) {
    plugins::lifecycle::finish_unload(app_ptr, id);
    if (auto counter = plugins.in_flight_counter(id); counter && counter->load() != 0) {
      kLog.error("❌ Plugin '{}' has {} command(s) still running; its library stays mapped", id, counter->load());
      all_closed = false;
      continue;
    }
    // The removed record goes at the end of the condition: the instance is
    // destroyed, then its library closed. Linked-in plugins have no library
    // and stay until the registry goes.
    if (plugins.remove_plugin_from_registry(id).has_value()) kLog.info("🔌 Plugin '{}' unloaded", id);
  }
  return all_closed;
}

TeardownOutcome tear_down(shell::AppHandle& app) {
  kLog.info("🧹 Stopping background tasks");
  rt::global_runtime()->shutdown();

  const bool unloaded = shut_down_and_unload_plugins(app);
  plugins::clear_global_plugin_host();
  vorn::log::set_webview_sink(nullptr);
  if (!unloaded) {
    kLog.error("❌ Plugin code may still run; the application's state is kept until the process ends");
    return TeardownOutcome::LeftRunning;
  }
  app.states().clear();
  kLog.info("✅ Teardown complete");
  return TeardownOutcome::Complete;
}

}  // namespace vorn::app_teardown
