/*
 * Runs the download-helper clean-up as three blocking steps, of which the last alone decides the
 * result. A failure in either of the first two is logged and the next step still runs.
 */
#include "startup_cleanup.hpp"

#include "vorn/log/log.hpp"

namespace vorn::initialize {

namespace {

const vorn::log::Logger kStartupCleanupLog("Vorn::initialize");

namespace cleanup_steps = shutdown::download_plugin_cleanup;

}  // namespace

Result<void, std::string> startup_cleanup(const cleanup_steps::HelperCleanup& cleanup) {
  kStartupCleanupLog.info("Running startup cleanup");
  if (auto stopped = cleanup_steps::shutdown_download_helpers(cleanup); !stopped) {
    kStartupCleanupLog.warn("Download helper shutdown failed: {}", stopped.error());
  }
  if (auto freed = cleanup_steps::kill_port_holders(cleanup); !freed) {
    kStartupCleanupLog.warn("Zombie shutdown failed: {}", freed.error());
  }
  // If this check passes, the clean-up reports success even when both steps above have logged
  // warnings.
  if (auto checked = cleanup_steps::check_helper_ports(cleanup); !checked) {
    return fail("Port check failed: " + checked.error());
  }
  kStartupCleanupLog.info("Startup cleanup complete");
  return {};
}

}  // namespace vorn::initialize
