#include "exit_shutdown.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "install/commands/download.hpp"
#include "plugin_host/lifecycle/shutdown.hpp"
#include "server_mode/state.hpp"
#include "vorn/base/panic.hpp"
#include "vorn/log/log.hpp"
#include "vorn/queue_host/plugin.hpp"
#include "vorn/runtime/limits.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/shell/plugins/single_instance.hpp"

namespace vorn::app_builder {

namespace {

const vorn::log::Logger kExitLog("Vorn::app_builder");

/// Set when a pass did not end within the wait; read by the teardown.
struct ExitShutdownState {
  std::atomic<bool> left_running{false};
};

/// Milliseconds; shortens the wait for tests of the program itself.
constexpr const char* kExitWaitEnv = "VORN_EXIT_WAIT_MS";

std::chrono::milliseconds exit_wait() {
  if (const char* text = std::getenv(kExitWaitEnv); text != nullptr && *text != '\0') {
    long long ms = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, ec] = std::from_chars(text, end, ms);
    if (ec == std::errc() && stop == end && ms > 0) return std::chrono::milliseconds(ms);
  }
  return rt::kExitWait.get();
}

/// The limit in seconds as the time-out line shows it: "6", "0.5".
std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  return fmt::format("{}", static_cast<double>(limit.count()) / 1000.0);
}

std::shared_ptr<ExitShutdownState> exit_state(shell::AppHandle& app) {
  if (auto s = app.try_state<ExitShutdownState>()) return s;
  app.manage(std::make_shared<ExitShutdownState>());
  return app.state<ExitShutdownState>();
}

}  // namespace

void exit_shutdown_thread(std::shared_ptr<plugins::registry::SharedPluginRegistry> registry,
                          rt::OneshotSender<ExitShutdownDone> done) {
  {
    auto runtime = rt::Runtime::create({.worker_threads = 2, .thread_name = "vorn-exit"});
    auto pass = plugins::lifecycle::shutdown_all_plugins(registry);
    runtime->block_on(std::move(pass));
    kExitLog.info("✅ All plugins shut down successfully");
    runtime->shutdown();
  }
  // Nothing shared is held once the waiter hears back: the teardown may
  // free the registry right after.
  registry.reset();
  (void)done.send(ExitShutdownDone{});
}

void on_exit_requested(shell::AppHandle& app, shell::RunEvent& event) {
  auto server = app.try_state<server_mode::ServerModeState>();
  if (server && !event.exit_code && server->in_server_mode.load() && !server->shutting_down.load()) {
    kExitLog.info("🫥 Last window closed; staying resident in tray server mode");
    event.prevent_exit = true;
    return;
  }
  kExitLog.info("🛑 Exit requested, shutting down plugins...");
  if (server) server->shutting_down.store(true);
  // No new work from outside: a later launch waits for this process to end
  // and becomes the primary instead of being handed to an instance that no
  // longer opens anything.
  if (auto instance = app.try_state<shell::SingleInstance>()) instance->stop_listening();
  // A marketplace download on the blocking pool ends at its next chunk.
  if (auto download = app.try_state<plugins::commands::install::DownloadCancellationState>()) {
    (void)plugins::commands::install::cancel_plugin_download(*download);
  }
  auto state = exit_state(app);
  auto registry = app.try_state<plugins::registry::SharedPluginRegistry>();
  auto queue = app.try_state<queue_host::QueueHostState>();
  auto [done_tx, done_rx] = rt::oneshot<ExitShutdownDone>();
  try {
    std::thread([registry = std::move(registry), queue = std::move(queue), done_tx = std::move(done_tx)]() mutable {
      try {
        // The queue's last change reaches its file while the runtime still
        // runs (bounded, and off the GTK thread).
        if (queue) (void)queue_host::flush_queue_host_and_wait(queue->sender, queue_host::kExitFlushLimit.get());
        // The runtime's tasks stop next, as the teardown would stop them: the
        // plugin-system start, which holds the registry for its whole load,
        // ends the plugin step under way and lets go instead of loading the
        // rest, and no task calls into a plugin that is being shut down. Bounded.
        rt::global_runtime()->shutdown();
        exit_shutdown_thread(std::move(registry), std::move(done_tx));
      } catch (...) {
        // The sender is gone with the frame: the waiter sees the channel close.
        vorn::report_panic(std::current_exception());
      }
    }).detach();
  } catch (const std::system_error& e) {
    // The exit goes on; the teardown on the Exit event shuts the plugins
    // down on the GTK thread instead, without the limit.
    kExitLog.error("❌ Cannot start the plugin shutdown thread: {}; plugins are shut down at teardown", e.what());
    rt::global_runtime()->shutdown();
    return;
  }
  const auto limit = exit_wait();
  auto outcome = done_rx.blocking_recv_for(limit);
  if (!outcome) {
    // A time-out leaves plugin code running; a closed channel means the
    // thread has ended, so nothing of it runs any more.
    if (outcome.error() == rt::TryRecvError::Empty) state->left_running.store(true);
    kExitLog.error("Plugin shutdown timed out after {}s; continuing exit", seconds_text(limit));
  }
}

bool exit_shutdown_left_running(shell::AppHandle& app) {
  auto state = app.try_state<ExitShutdownState>();
  return state && state->left_running.load();
}

}  // namespace vorn::app_builder
