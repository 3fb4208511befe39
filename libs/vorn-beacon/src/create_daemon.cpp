// Picks the mDNS back end: the system daemon when it answers, else the
// embedded one.

#include "vorn/beacon/avahi_daemon.hpp"
#include "vorn/beacon/discovery.hpp"
#include "vorn/log/log.hpp"

namespace vorn::beacon::discovery {

Result<DiscoveryClient, std::string> create_mdns_daemon() {
  static const log::Logger log("vorn_beacon::discovery::client");
  auto system = start_system_mdns_daemon();
  if (system) {
    log.debug("mDNS through the system daemon");
    return discovery_with_daemon(std::move(*system));
  }
  log.debug("system mDNS daemon unavailable ({}); starting the embedded one", system.error());
  VORN_TRY(std::shared_ptr<MdnsDaemon> embedded, start_embedded_mdns_daemon());
  return discovery_with_daemon(std::move(embedded));
}

}  // namespace vorn::beacon::discovery
