// The client's discovery start and the snapshot of the discovered servers.

#include "vorn/client/discovery.hpp"

#include "vorn/log/log.hpp"

namespace vorn::client::discovery {
namespace {
// Starts the search for servers and fills the caller's runtime and discovery slots, keeping the
// discovery client only once browsing has begun.
const log::Logger kDiscoveryLog("vorn_client::discovery");
}  // namespace

Result<void, std::string> start_mdns_discovery(const DiscoveryClient& discovery, std::shared_ptr<rt::Runtime> runtime,
                                               DiscoveryCallback callback) {
  kDiscoveryLog.info("📡 Starting mDNS server discovery...");
  auto browse = beacon::discovery::browse_media_servers(discovery, std::move(runtime), std::move(callback));
  if (!browse) {
    kDiscoveryLog.error("❌ Failed to start discovery: {}", browse.error());
    return fail(std::move(browse).error());
  }
  kDiscoveryLog.info("✅ Server discovery started");
  return {};
}

Result<void, std::string> start_server_discovery(std::optional<std::shared_ptr<rt::Runtime>>& runtime_slot,
                                                 std::optional<DiscoveryClient>& discovery_slot,
                                                 std::shared_ptr<rt::Runtime> runtime, DiscoveryCallback callback,
                                                 const DaemonFactory& make_daemon) {
  // Stored before anything can fail, so the runtime remains available for connections even when
  // discovery does not start.
  runtime_slot = runtime;
  // An empty factory selects the real mDNS daemon; a given one replaces it entirely.
  auto created = make_daemon ? make_daemon() : beacon::discovery::create_mdns_daemon();
  if (!created) return fail(std::move(created).error());  // the callback goes with this frame
  VORN_TRY_VOID(start_mdns_discovery(*created, std::move(runtime), std::move(callback)));
  // Reached only after a successful browse, so a failed start leaves an earlier discovery client
  // in its slot.
  discovery_slot = std::move(*created);
  return {};
}

std::vector<DiscoveredServer> discovered_servers_snapshot(const std::optional<DiscoveryClient>& discovery) {
  // No discovery yet reads the same as no servers found.
  if (!discovery) return {};
  return discovery->snapshot();
}

}  // namespace vorn::client::discovery
