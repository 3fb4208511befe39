/*
 * Shuts the plugins down at exit through the shared registry found in the app's managed state; a
 * null app is treated like a missing registry.
 */
#include "plugins/lifecycle/shutdown.hpp"

#include <vorn/log/log.hpp>
#include <vorn/shell/app_handle.hpp>

#include "plugins/registry/plugin_registry.hpp"

namespace vorn::plugins::lifecycle {

namespace {
const vorn::log::Logger kShutdownLog("Vorn::shutdown");
}

rt::Awaitable<void> shutdown_all_plugins(std::shared_ptr<shell::AppHandle> app) {
  kShutdownLog.info("🔌 Shutting down all plugins...");
  auto registry = app ? app->try_state<registry::SharedPluginRegistry>() : nullptr;
  if (!registry) {
    kShutdownLog.warn("⚠️ PluginRegistry not in app state; no plugin to shut down");
    co_return;
  }
  // The guard lives until the coroutine ends, so the lock still covers the last log line.
  auto guard = co_await registry->lock();
  guard->shutdown_all();
  kShutdownLog.info("✅ All plugins shut down successfully");
}

}  // namespace vorn::plugins::lifecycle
