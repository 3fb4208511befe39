#pragma once
// VornClientState: the media-server client as the interface commands reach
// it (managed state, injected as "state").
//
// Locks, never held across a wait for the network, in this order:
// `install`, held while a pair or select makes its checked session current
// and starts its forwarder; the client's slot lock (inside VornClient);
// `forwarding`, held only to swap the forwarder's task handle.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "vorn/client/client.hpp"
#include "vorn/runtime/poison_mutex.hpp"
#include "vorn/runtime/runtime.hpp"

namespace vorn::vorn_client_commands {

struct VornClientState {
  explicit VornClientState(client::VornClient c) : client(std::move(c)) {}

  client::VornClient client;
  /// The task forwarding the current session's events, at most one.
  rt::PoisonMutex<std::optional<rt::TaskHandle>> forwarding{"session forwarding slot mutex poisoned"};
  /// Each pair or select takes the next number; only the newest may make
  /// its session current, so a newer one never waits for an older one's
  /// network time, and the older answers that it was superseded.
  std::atomic<std::uint64_t> latest_attempt{0};
  /// Makes the check of `latest_attempt`, the session's installation and
  /// the forwarder's start one step, so the current session and the
  /// forwarder always name the same server.
  std::mutex install;
};

}  // namespace vorn::vorn_client_commands
