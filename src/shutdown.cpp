#include "shutdown.hpp"

#include <memory>

#include "plugins/boot.hpp"

namespace vorn::shutdown {

void start_startup_cleanup(shell::AppHandle& app) {
  // The plugin-system start waits for this signal before loading plugins, so
  // the clean-up never stops a helper a plugin has just started. Nothing is
  // cleaned up yet, so it is done at once.
  auto done = std::make_shared<plugins::boot::StartupCleanupDone>();
  app.manage(done);
  done->signal();
}

void register_shutdown_signal_handlers(shell::AppHandle&) {}

}  // namespace vorn::shutdown
