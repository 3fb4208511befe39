#pragma once
// The plugin-system start and its ready flag.

#include <atomic>
#include <memory>

#include "vorn/shell/app_handle.hpp"

#include "plugins/registry/plugin_registry.hpp"

namespace vorn::downloads {
class DownloadRegistry;
}
namespace vorn::download_queue {
class DownloadQueue;
}
namespace vorn::events {
class EventBus;
}

namespace vorn::plugins::boot {

/// False at start; set once by the plugin-system start when it has finished
/// or failed. Answered by is_plugin_system_ready.
class PluginSystemReady {
 public:
  [[nodiscard]] bool get() const noexcept { return ready_.load(std::memory_order_acquire); }
  void set() noexcept { ready_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> ready_{false};
};

/// What the plugin-system start is handed by the setup hook (clones of the
/// shared handles); the rest it takes from managed state.
struct PluginSystemStart {
  std::shared_ptr<downloads::DownloadRegistry> download_registry;
  std::shared_ptr<events::EventBus> event_bus;
  std::shared_ptr<registry::SharedPluginRegistry> plugin_registry;
  std::shared_ptr<PluginSystemReady> ready;
  std::shared_ptr<download_queue::DownloadQueue> download_queue;
};

/// Starts the plugin system as a detached task. Not built yet: starts
/// nothing, and the ready flag stays false.
void start_plugin_system(shell::AppHandle& app, PluginSystemStart start);

}  // namespace vorn::plugins::boot
