#pragma once
// VornClientState: the media-server client as the interface commands reach
// it (managed state, injected as "state").
//
// Locks, never held together nor across a wait for the network (except
// `connect_lock`, an asynchronous mutex held across a pair or select): the
// client's slot lock (inside VornClient), then `forwarding`, held only to
// swap the forwarder's task handle.

#include <optional>

#include "vorn/client/client.hpp"
#include "vorn/runtime/async_mutex.hpp"
#include "vorn/runtime/poison_mutex.hpp"
#include "vorn/runtime/runtime.hpp"

namespace vorn::vorn_client_commands {

struct VornClientState {
  explicit VornClientState(client::VornClient c) : client(std::move(c)) {}

  client::VornClient client;
  /// The task forwarding the current session's events, at most one.
  rt::PoisonMutex<std::optional<rt::TaskHandle>> forwarding{"session forwarding slot mutex poisoned"};
  /// Pairing and selection run one at a time, so the current session and
  /// the forwarder always name the same server.
  rt::AsyncMutex connect_lock;
};

}  // namespace vorn::vorn_client_commands
