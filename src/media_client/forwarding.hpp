#pragma once
// Forwarding a session's server events to the interface as
// "vorn:session_event" {source, event}.
//
// One forwarder at a time, bound to the session its command connected (not
// whatever is current when it starts): it ends when cancelled (a newer
// forwarder, a disconnect), after forwarding "disconnected", or when its
// session's channel closes. Runs as a task on the client's runtime.

#include <string>

#include "vorn/client/client.hpp"
#include "vorn/runtime/awaitable.hpp"
#include "media_client/client_state.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::vorn_client_commands {

/// Cancels the running forwarder, if any.
void stop_session_forwarding(VornClientState& state);

/// Stops the previous forwarder and starts one for `connection`'s events
/// (those published from now on), tagged with `source`; none for an empty
/// source. A forwarder that another call stored meanwhile is cancelled.
void start_session_forwarding(shell::AppHandle& app, VornClientState& state, const client::Connection& connection,
                              std::string source);

/// The forwarder's body.
[[nodiscard]] rt::Awaitable<void> forward_session_events(shell::AppHandle& app, client::EventReceiver events,
                                                         std::string source);

}  // namespace vorn::vorn_client_commands
