#pragma once
// The two Avahi back ends of MdnsDaemon. create_mdns_daemon picks one; tests
// and benchmarks may ask for either.

#include <chrono>
#include <memory>
#include <string>

#include "vorn/base/result.hpp"
#include "vorn/beacon/discovery.hpp"
#include "vorn/runtime/limits.hpp"

namespace vorn::beacon::discovery {

/// How long the caller (the GTK thread at setup) waits for the system daemon
/// to answer over D-Bus before the embedded daemon is used instead.
inline constexpr rt::Limit kSystemDaemonAnswer{"mdns_system_daemon_answer", std::chrono::milliseconds(300)};
/// How long the caller waits for the daemon's thread to start or to set up a browse.
inline constexpr rt::Limit kMdnsThreadAnswer{"mdns_thread_answer", std::chrono::milliseconds(2'000)};

/// A client of the system's mDNS daemon over D-Bus; fails at once when the
/// daemon does not answer within kSystemDaemonAnswer.
[[nodiscard]] Result<std::shared_ptr<MdnsDaemon>, std::string> start_system_mdns_daemon();

/// The embedded mDNS stack on its own thread, browse only: it publishes
/// nothing, reflects nothing, does no wide-area lookups and shares UDP port
/// 5353 with any other responder of the machine.
[[nodiscard]] Result<std::shared_ptr<MdnsDaemon>, std::string> start_embedded_mdns_daemon();

}  // namespace vorn::beacon::discovery
