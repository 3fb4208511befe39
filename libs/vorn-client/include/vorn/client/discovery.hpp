#pragma once
// The client's side of server discovery: the start that stores the running
// discovery in VornClient, and the snapshot of its list.
//
//   // VornClient, under its own write lock for the whole call:
//   auto w = lock.write();
//   VORN_TRY_VOID(discovery::start_server_discovery(w->runtime, w->discovery, runtime, callback));
//   // list_servers:
//   auto list = discovery::discovered_servers_snapshot(r->discovery);
//
// Thread-safety: start_server_discovery expects its caller to hold the lock
// that guards both slots; it does not wait for the network (the daemon is
// asked without a long wait). The callback is called on a runtime worker.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/beacon/discovery.hpp"

namespace vorn::rt {
class Runtime;
}

namespace vorn::client::discovery {

using beacon::discovery::DiscoveredServer;
using beacon::discovery::DiscoveryCallback;
using beacon::discovery::DiscoveryClient;
using beacon::discovery::DiscoveryEvent;
using beacon::discovery::serialize_discovered_server;
using beacon::discovery::to_json;

/// Makes the daemon and its empty list (create_mdns_daemon; tests pass a
/// scripted one).
using DaemonFactory = std::function<Result<DiscoveryClient, std::string>()>;

/// Stores `runtime` in `runtime_slot`, creates the daemon and starts the
/// browse; on success the new discovery replaces `discovery_slot`. On error
/// the discovery slot is left as it was (the runtime stays stored) and the
/// error is returned; a daemon made for it is released.
[[nodiscard]] Result<void, std::string> start_server_discovery(
    std::optional<std::shared_ptr<rt::Runtime>>& runtime_slot, std::optional<DiscoveryClient>& discovery_slot,
    std::shared_ptr<rt::Runtime> runtime, DiscoveryCallback callback, const DaemonFactory& make_daemon = {});

/// Logs the start and asks the daemon to browse (browse_media_servers).
[[nodiscard]] Result<void, std::string> start_mdns_discovery(const DiscoveryClient& discovery,
                                                             std::shared_ptr<rt::Runtime> runtime,
                                                             DiscoveryCallback callback);

/// A copy of the discovery's list; empty without a discovery.
[[nodiscard]] std::vector<DiscoveredServer> discovered_servers_snapshot(
    const std::optional<DiscoveryClient>& discovery);

}  // namespace vorn::client::discovery
