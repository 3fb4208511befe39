#include "app_teardown.hpp"

#include "plugin_host/registry/plugin_registry.hpp"
#include "vorn/log/config.hpp"
#include "vorn/log/log.hpp"
#include "vorn/runtime/runtime.hpp"

namespace vorn::app_teardown {

namespace {

const vorn::log::Logger kLog("Vorn::app_teardown");

namespace registry = plugins::registry;

/// Shuts down what no earlier pass did (the exit request's pass could not
/// start, or the event loop ended without an exit request). Without the
/// registry lock held by a task that did not stop, each instance is still
/// reached through its own lock.
void shut_down_remaining_plugins(shell::AppHandle& app) {
  auto shared = app.try_state<registry::SharedPluginRegistry>();
  if (!shared) return;
  auto guard = shared->try_lock();
  if (!guard) {
    kLog.error("❌ Plugin registry still held by a task that did not stop; its plugins are not shut down here");
    return;
  }
  (**guard).shutdown_all();
}

}  // namespace

void tear_down(shell::AppHandle& app) {
  kLog.info("🧹 Stopping background tasks");
  const rt::ShutdownReport stopped = rt::global_runtime()->shutdown();
  shut_down_remaining_plugins(app);
  vorn::log::set_webview_sink(nullptr);
  if (!stopped.clean()) {
    kLog.warn("⚠️ Background work still running at exit ({} task(s), {} busy worker(s), {} blocking job(s)); the "
              "process ends without freeing anything",
              stopped.tasks.size(), stopped.busy_workers, stopped.busy_blocking_jobs);
  }
  kLog.info("✅ Teardown complete");
}

}  // namespace vorn::app_teardown
