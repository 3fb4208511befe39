#include "shutdown.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "app/initialize.hpp"
#include "plugin_host/boot.hpp"
#include "plugin_host/lifecycle/shutdown.hpp"
#include "server_mode/state.hpp"
#include "startup_cleanup.hpp"
#include "vorn/base/panic.hpp"
#include "vorn/log/log.hpp"
#include "vorn/queue_host/plugin.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/runtime/signals.hpp"

namespace vorn::shutdown {

namespace {

const vorn::log::Logger kShutdownLog("Vorn::shutdown");
const vorn::log::Logger kStartupLog("Vorn::app_builder");

/// Signals the clean-up's end on every path out of its task: done, failed,
/// or stopped by a quit.
struct SignalWhenDone {
  std::shared_ptr<plugins::boot::StartupCleanupDone> done;
  ~SignalWhenDone() { done->signal(); }
};

rt::Awaitable<void> run_startup_cleanup(download_plugin_cleanup::HelperCleanup cleanup,
                                        std::shared_ptr<plugins::boot::StartupCleanupDone> done) {
  const SignalWhenDone signal_when_done{std::move(done)};
  // External commands and sleeps: the blocking pool, not a worker.
  auto job = [cleanup = std::move(cleanup)] { return initialize::startup_cleanup(cleanup); };
  auto running = rt::global_runtime()->spawn_blocking(std::move(job));
  auto outcome = co_await std::move(running);
  if (!outcome) kStartupLog.error("🛑 Startup cleanup failed: {}", outcome.error());
}

using Listener = Result<rt::SignalListener, std::string>;

/// The signals that end the program as a user or the session asks it to:
/// the terminal's Ctrl+C, a logout or `kill`, and a closed terminal or SSH
/// session (whose default action would end it without shutting any plugin
/// down).
struct EndingSignal {
  int number;
  const char* name;
  const char* task;
};
constexpr EndingSignal kEndingSignals[] = {
    {SIGTERM, "SIGTERM", "on_sigterm"}, {SIGINT, "SIGINT", "on_sigint"}, {SIGHUP, "SIGHUP", "on_sighup"}};

/// Claims the exit for this signal; false when an exit is already under
/// way (a window close, a quit, a restart or an earlier signal), which
/// this delivery must not cut short.
bool claim_exit_for_signal(shell::AppHandle& app) {
  auto server = app.try_state<server_mode::ServerModeState>();
  return !server || !server->shutting_down.exchange(true);
}

/// One listener task: the first delivery that finds no exit under way shuts
/// every plugin down and ends the process. The listener stays alive
/// meanwhile, so a later delivery is absorbed instead of ending the process
/// by the default action; one that comes during another exit is logged and
/// absorbed, and that exit goes on.
rt::Awaitable<void> shut_down_on_signal(std::shared_ptr<shell::AppHandle> app, Listener listener,
                                        std::string name) {
  if (!listener) vorn::panic("Failed to register " + name + " handler");
  for (;;) {
    auto delivery = listener->wait();
    co_await std::move(delivery);
    if (claim_exit_for_signal(*app)) break;
    kShutdownLog.info("🛑 {} received while the program is already exiting; the exit goes on", name);
  }
  kShutdownLog.warn("🛑 {} received, initiating graceful shutdown...", name);
  // A start still loading plugins ends first (it does not wait for one
  // inside initialize()): its journal is closed, and it lets go of the
  // registry the pass below takes.
  if (auto start = app->try_state<plugins::boot::PluginSystemStartTask>()) {
    start->task.abort();
    auto stopped = start->task.join();
    (void)co_await std::move(stopped);
  }
  // The queue's last change reaches its file first (bounded).
  if (auto queue = app->try_state<queue_host::QueueHostState>()) {
    auto flushed = queue_host::flush_queue_host_within(queue->sender, queue_host::kExitFlushLimit.get());
    (void)co_await std::move(flushed);
  }
  auto pass = plugins::lifecycle::shutdown_all_plugins(app);
  co_await std::move(pass);
  kShutdownLog.info("✅ All plugins shut down successfully");
  end_process_now(0);
}

}  // namespace

void start_startup_cleanup(shell::AppHandle& app) { start_startup_cleanup(app, {}); }

void start_startup_cleanup(shell::AppHandle& app, download_plugin_cleanup::HelperCleanup cleanup) {
  // The plugin-system start waits for this signal before loading plugins, so
  // the clean-up never stops a helper a plugin has just started.
  auto done = std::make_shared<plugins::boot::StartupCleanupDone>();
  app.manage(done);
  rt::global_runtime()->spawn("startup_cleanup", run_startup_cleanup(std::move(cleanup), std::move(done)));
}

void register_shutdown_signal_handlers(shell::AppHandle& app) {
  auto runtime = rt::global_runtime();
  // The application outlives the listeners: the teardown stops them first.
  const std::shared_ptr<shell::AppHandle> handle(std::shared_ptr<void>(), &app);
  for (const EndingSignal& signal : kEndingSignals) {
    // Taken over here rather than when the task first runs, so a signal that
    // comes right after setup is not met by its default action.
    Listener listener = rt::SignalListener::create(*runtime, signal.number);
    // The listeners end with the runtime's tasks when another exit stops
    // them; the signal stays absorbed until the process ends, so a logout's
    // SIGTERM during a window-close exit cannot cut that exit short.
    if (auto absorbed = rt::SignalListener::absorb_for_process(signal.number); !absorbed) {
      kShutdownLog.warn("⚠️ {} is not absorbed during an exit: {}", signal.name, absorbed.error());
    }
    runtime->spawn(signal.task, shut_down_on_signal(handle, std::move(listener), signal.name));
  }
  kShutdownLog.info("✅ Signal handlers registered (SIGTERM, SIGINT, SIGHUP)");
}

void end_process_now(int code) {
  (void)initialize::drain_stderr_tee(initialize::kStderrTeeDrain);
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace vorn::shutdown
