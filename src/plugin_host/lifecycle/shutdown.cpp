/*
 * Shuts down every loaded plugin instance in turn, with the app overload only finding the registry
 * and handing it on.
 */
#include "plugin_host/lifecycle/shutdown.hpp"

#include <vorn/log/log.hpp>
#include <vorn/shell/core/app_handle.hpp>

#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::plugins::lifecycle {

namespace {
const vorn::log::Logger kShutdownLog("Vorn::plugins::registry::unload");
}

rt::Awaitable<void> shutdown_all_plugins(std::shared_ptr<shell::AppHandle> app) {
  // A missing app or registry becomes null, which the other overload answers with a warning.
  auto registry = app ? app->try_state<registry::SharedPluginRegistry>() : nullptr;
  auto pass = shutdown_all_plugins(std::move(registry));
  co_await std::move(pass);
}

rt::Awaitable<void> shutdown_all_plugins(std::shared_ptr<registry::SharedPluginRegistry> registry) {
  if (!registry) {
    kShutdownLog.warn("⚠️ PluginRegistry not in app state; no plugin to shut down");
    co_return;
  }
  std::vector<std::pair<std::string, std::shared_ptr<registry::LockedInstance>>> plugins;
  {
    auto guard = co_await registry->lock();
    kShutdownLog.info("🛑 Shutting down all plugins...");
    // The shared pointers keep the instances alive after the lock is released, so plugin shutdown
    // code runs without the registry locked.
    plugins = guard->loaded_instances();
  }
  for (auto& [id, instance] : plugins) registry::shutdown_loaded_instance(id, *instance);
}

}  // namespace vorn::plugins::lifecycle
