/*
 * Hunts for leftover helper processes in two ways, by command line through pgrep and by listening
 * port through lsof. Both ways pass the printed ids through the same ownership filter and then
 * through one routine that asks politely before it kills. Ports are probed by actually binding
 * them, both after a kill and as a check of its own. Nothing is kept between calls: patterns,
 * ports and tool paths all come in with the HelperCleanup argument.
 */
#include "lifecycle/download_plugin_cleanup.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "lifecycle/process_tools.hpp"
#include "vorn/log/log.hpp"

namespace vorn::shutdown::download_plugin_cleanup {

namespace {

const vorn::log::Logger kCleanupToolsLog("Vorn::shutdown::download_plugin_cleanup");

// Spent once for each id, one after another, so three processes take at least 1.5 s to stop.
constexpr std::chrono::milliseconds kTermGrace{500};
constexpr std::chrono::seconds kPortRelease{1};

// True only when the tool started, ended by itself and returned 0. WIFEXITED has to be tested
// first, because WEXITSTATUS means nothing for a tool killed by a signal.
bool succeeded(const Result<process_tools::ToolRun, std::string>& run) {
  return run && WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0;
}

/// The ids of a tool's output that may be stopped, in order.
std::vector<std::uint32_t> stoppable_ids(std::string_view out) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id : process_tools::parse_pids(out)) {
    if (process_tools::may_kill(id)) {
      ids.push_back(id);
    } else {
      kCleanupToolsLog.debug("Leaving process {} alone: another user's, or this process", id);
    }
  }
  return ids;
}

/// Fails when a port cannot be bound: logs `error_line` + the ports taken,
/// and the error is `error_text` + the same list.
Result<void, std::string> ports_free(const std::vector<std::uint16_t>& ports, std::string_view error_line,
                                     std::string_view error_text) {
  std::vector<std::uint16_t> taken;
  for (std::uint16_t port : ports) {
    // The loop goes on after the first taken port so that the message names them all.
    if (!is_port_available(port)) taken.push_back(port);
  }
  if (taken.empty()) return {};
  const std::string list = process_tools::id_list(taken);
  kCleanupToolsLog.error("{}{}", error_line, list);
  return fail(std::string(error_text) + list);
}

}  // namespace

Result<void, std::string> shutdown_download_helpers(const HelperCleanup& cleanup) {
  kCleanupToolsLog.debug("🔍 Looking for download helper processes to shutdown...");
  auto run = process_tools::run_tool(cleanup.tools.pgrep, {"-f", cleanup.pattern}, /*capture=*/true,
                                     /*discard_stderr=*/true);
  if (!run) return fail(std::move(run.error()));
  // pgrep exits with 1 when nothing matches, so a run without success counts as an empty list and
  // the function still returns success.
  const std::vector<std::uint32_t> ids = succeeded(run) ? stoppable_ids(run->out) : std::vector<std::uint32_t>{};
  if (ids.empty()) {
    kCleanupToolsLog.debug("✅ No download helper processes found");
    return {};
  }
  kCleanupToolsLog.warn("🚨 Found {} download helper process(es): {}", ids.size(), process_tools::id_list(ids));
  terminate_process(ids, cleanup.tools);
  kCleanupToolsLog.debug("✅ Download helper processes shut down");
  return {};
}

Result<void, std::string> kill_port_holders(const HelperCleanup& cleanup) {
  kCleanupToolsLog.debug("🔍 Checking for zombie download helper processes...");
  std::vector<std::pair<std::uint16_t, std::vector<std::uint32_t>>> holders;
  for (std::uint16_t port : cleanup.ports) {
    // Listeners only: a client connected to the port is not the helper.
    auto run = process_tools::run_tool(cleanup.tools.lsof, {"-ti", "tcp:" + std::to_string(port), "-sTCP:LISTEN"},
                                       /*capture=*/true, /*discard_stderr=*/true);
    // lsof also exits non-zero when nobody listens on the port. An lsof that cannot be started
    // takes the same path: the port is skipped, and the remaining ports are still looked up.
    if (!succeeded(run)) continue;
    auto ids = stoppable_ids(run->out);
    if (!ids.empty()) holders.emplace_back(port, std::move(ids));
  }
  if (holders.empty()) {
    kCleanupToolsLog.debug("✅ No zombie download helper processes found");
    return {};
  }
  kCleanupToolsLog.warn("🚨 Found zombie processes using download helper port:");
  std::vector<std::uint32_t> all;
  for (const auto& [port, ids] : holders) {
    kCleanupToolsLog.warn("  Port {}: processes {}", port, process_tools::id_list(ids));
    // A process listening on two of the ports is listed twice. Once it has gone, the second round
    // skips it, since may_kill finds no /proc entry.
    all.insert(all.end(), ids.begin(), ids.end());
  }
  terminate_process(all, cleanup.tools);
  // terminate_process does not wait after SIGKILL, so this pause is what gives the last process
  // time to die and release its listener before the ports are probed.
  std::this_thread::sleep_for(kPortRelease);
  VORN_TRY_VOID(ports_free(cleanup.ports, "❌ Download helper ports still occupied after shutdown: ",
                           "Failed to free download helper ports: "));
  kCleanupToolsLog.debug("✅ Successfully shut down zombie download helper processes");
  return {};
}

Result<void, std::string> check_helper_ports(const HelperCleanup& cleanup) {
  VORN_TRY_VOID(ports_free(cleanup.ports, "❌ Download helper ports are already in use: ",
                           "Download helper ports already in use: "));
  kCleanupToolsLog.debug("✅ Download helper ports are available");
  return {};
}

void terminate_process(const std::vector<std::uint32_t>& ids, const initialize::ShutdownTools& tools) {
  for (std::uint32_t id : ids) {
    // Asked again although the callers here have already filtered: the waits for earlier ids give
    // this one time to exit.
    if (!process_tools::may_kill(id)) continue;
    const std::string pid = std::to_string(id);
    kCleanupToolsLog.info("🔪 Terminating process {} (unmanaged)", id);
    (void)process_tools::run_tool(tools.kill, {"-TERM", pid}, false, /*discard_stderr=*/true);
    std::this_thread::sleep_for(kTermGrace);
    // Signal 0 delivers nothing and only tests whether the process can be signalled. Any result
    // other than exit code 0, even a kill that could not be started, ends the work on this id
    // without SIGKILL.
    if (succeeded(process_tools::run_tool(tools.kill, {"-0", pid}, false, /*discard_stderr=*/true))) {
      kCleanupToolsLog.warn("⚠️ Process {} still running, force killing", id);
      (void)process_tools::run_tool(tools.kill, {"-KILL", pid}, false, /*discard_stderr=*/true);
    }
  }
}

// The answer is a snapshot: the probing socket is closed before returning, so another process may
// take the port before the caller uses it.
bool is_port_available(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing can be proved, so the port is reported as taken.
  if (fd < 0) return false;
  // A port whose last connections linger in TIME_WAIT is free for a new
  // listener that asks for it this way, as servers do; a live listener
  // still refuses the bind.
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On Linux two sockets with SO_REUSEADDR may both bind a port while neither listens, so a
  // successful bind alone does not prove that a server can start here; listen must succeed as
  // well.
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

}  // namespace vorn::shutdown::download_plugin_cleanup
