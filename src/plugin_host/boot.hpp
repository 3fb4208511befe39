#pragma once
// The plugin-system start (module `plugins::boot`, log target
// "Vorn::plugins::boot") and its reporting step (log target
// "Vorn::app_builder"), run once per process as one background task.
//
// The start brings up what plugins need (directories, the capability
// registry, the dispatcher slot, the root context), opens and prepares the
// plugin store (boot journal, safe mode, disk sync), loads every plugin and
// registers the store for the rest of the application. The reporting step
// tells the interface: "plugin-system-ready" always comes, also after a
// failure (then preceded by "system_error"); only a successful start starts
// the download-queue worker.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <vorn/base/panic.hpp>
#include <vorn/base/result.hpp>
#include <vorn/runtime/awaitable.hpp>
#include <vorn/runtime/limits.hpp>
#include <vorn/runtime/runtime.hpp>

#include "vorn/shell/core/app_handle.hpp"

#include "plugin_host/registry/plugin_registry.hpp"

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

/// Signalled once the start-up clean-up of leftover download-helper
/// processes has finished. The clean-up stops helpers by name, so a helper
/// that a download plugin starts while the clean-up still runs could be
/// killed: the plugin-system start waits for this before loading plugins.
/// Shared as managed state by whoever starts the clean-up. Thread-safe.
class StartupCleanupDone {
 public:
  void signal() noexcept { done_.store(true, std::memory_order_release); }
  [[nodiscard]] bool is_signalled() const noexcept { return done_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> done_{false};
};

/// How long the start waits for the clean-up before loading anyway.
inline constexpr rt::Limit kStartupCleanupWait{"startup_cleanup_wait", std::chrono::milliseconds(5'000)};

/// What the plugin-system start is handed by the setup hook (clones of the
/// shared handles); the rest it takes from managed state.
struct PluginSystemStart {
  std::shared_ptr<downloads::DownloadRegistry> download_registry;
  std::shared_ptr<events::EventBus> event_bus;
  std::shared_ptr<registry::SharedPluginRegistry> plugin_registry;
  std::shared_ptr<PluginSystemReady> ready;
  std::shared_ptr<download_queue::DownloadQueue> download_queue;
  /// The clean-up to wait for; null: the managed StartupCleanupDone, if any.
  std::shared_ptr<StartupCleanupDone> startup_cleanup = nullptr;
};

/// The process-wide panic hook from the plugin-system start on: one error
/// line "plugin panic at <file>:<line>: <payload>" and nothing else.
void plugin_panic_hook(const PanicInfo& info);

/// The start's steps in order. Needs the global runtime, and in managed
/// state AppConfig, PluginGraphQLClient and BootCliOptions (a missing one is
/// a programming error: panic). Awaits the plugin loads (they run off the
/// workers); `app` must outlive it. The error text is what the interface is
/// told. Cancelled (the task aborted at a quit), it does not wait for a
/// plugin still inside initialize() (that plugin is shut down when it has
/// finished, and kept), closes the boot journal as complete (nobody is to
/// blame for a quit), lets go of the registry and ends with the
/// cancellation.
[[nodiscard]] rt::Awaitable<Result<void, std::string>> initialize_plugin_system(shell::AppHandle& app,
                                                                               PluginSystemStart start);

/// The reporting step after initialize_plugin_system.
void report_plugin_system_start(shell::AppHandle& app, const Result<void, std::string>& outcome,
                                const PluginSystemStart& start);

/// The plugin-system start's task, as managed state: an exit that does not
/// stop the runtime (a signal's) stops the start through it.
struct PluginSystemStartTask {
  rt::TaskHandle task;
};

/// Starts the plugin system (the two above) as a detached task on the
/// global runtime and registers PluginSystemStartTask. `app` must outlive
/// the task: the process ends before the application is destroyed.
void start_plugin_system(shell::AppHandle& app, PluginSystemStart start);

}  // namespace vorn::plugins::boot
