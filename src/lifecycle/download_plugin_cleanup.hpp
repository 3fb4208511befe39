#pragma once
// Finding and stopping leftover download-helper processes (module
// `shutdown::download_plugin_cleanup`, log target
// "Vorn::shutdown::download_plugin_cleanup"). The helper is a separate
// process that the download plugin starts; the core only finds it by its
// command line and by the listener of its loopback port.
//
// Every function runs external tools and sleeps: call it from the runtime's
// blocking pool or a thread of its own, never from a worker or the GTK
// thread. Only processes of the current user are stopped, never this one
// (process_tools::may_kill); by port, only the port's listeners are found,
// not the clients connected to it.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/initialize.hpp"
#include "vorn/base/result.hpp"

namespace vorn::shutdown::download_plugin_cleanup {

/// The helper's loopback TCP port.
inline constexpr std::uint16_t kDownloadHelperPort = 52837;

/// What the clean-up looks for and with which tools; tests pass their own.
struct HelperCleanup {
  /// Matched against full command lines ("pgrep -f").
  std::string pattern = initialize::kDownloadHelperProcess;
  /// TCP ports on 127.0.0.1, in order.
  std::vector<std::uint16_t> ports{kDownloadHelperPort};
  initialize::ShutdownTools tools;
};

/// Stops the processes whose command line matches the pattern. An error
/// only when "pgrep" cannot be run.
[[nodiscard]] Result<void, std::string> shutdown_download_helpers(const HelperCleanup& cleanup);

/// Stops the listeners of the ports ("lsof -ti tcp:PORT -sTCP:LISTEN"),
/// waits a second, and fails with "Failed to free download helper ports: "
/// + the ports still taken.
[[nodiscard]] Result<void, std::string> kill_port_holders(const HelperCleanup& cleanup);

/// Fails with "Download helper ports already in use: " + the ports taken.
[[nodiscard]] Result<void, std::string> check_helper_ports(const HelperCleanup& cleanup);

/// For each id in order: SIGTERM ("kill -TERM"), 500 ms, and SIGKILL when
/// it still exists ("kill -0"). Ids that may not be stopped are skipped.
void terminate_process(const std::vector<std::uint32_t>& ids, const initialize::ShutdownTools& tools = {});

/// True when a listening TCP socket can be bound to 127.0.0.1:`port`.
[[nodiscard]] bool is_port_available(std::uint16_t port);

}  // namespace vorn::shutdown::download_plugin_cleanup
