#include "shutdown.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "initialize.hpp"
#include "plugins/boot.hpp"
#include "plugins/lifecycle/shutdown.hpp"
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

/// One listener task: the first delivery shuts every plugin down and ends
/// the process. The listener stays alive meanwhile, so a second delivery is
/// absorbed instead of ending the process by the default action.
rt::Awaitable<void> shut_down_on_signal(std::shared_ptr<shell::AppHandle> app, Listener listener,
                                        std::string name) {
  if (!listener) vorn::panic("Failed to register " + name + " handler");
  auto first = listener->wait();
  co_await std::move(first);
  kShutdownLog.warn("🛑 {} received, initiating graceful shutdown...", name);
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

rt::Awaitable<void> on_sigterm(std::shared_ptr<shell::AppHandle> app, Listener listener) {
  return shut_down_on_signal(std::move(app), std::move(listener), "SIGTERM");
}

rt::Awaitable<void> on_sigint(std::shared_ptr<shell::AppHandle> app, Listener listener) {
  return shut_down_on_signal(std::move(app), std::move(listener), "SIGINT");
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
  // Taken over here rather than when the tasks first run, so a signal that
  // comes right after setup is not met by its default action.
  runtime->spawn("on_sigterm", on_sigterm(handle, rt::SignalListener::create(*runtime, SIGTERM)));
  runtime->spawn("on_sigint", on_sigint(handle, rt::SignalListener::create(*runtime, SIGINT)));
  kShutdownLog.info("✅ Signal handlers registered (SIGTERM, SIGINT)");
}

void end_process_now(int code) {
  (void)initialize::drain_stderr_tee(initialize::kStderrTeeDrain);
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace vorn::shutdown
