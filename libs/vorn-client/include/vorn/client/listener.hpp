#pragma once
// A session's event listener: keeps the server's "/api/ws/events" WebSocket
// open for as long as the session lives and publishes what it reads.
//
// Each text message is read as a ServerEvent and published as
// SessionEventKind on the session's broadcast channel; a message that does not
// read is logged and skipped, binary frames are ignored. When the stream is
// lost (an error, its end, a message over the WebSocket's size limit) the
// listener publishes Disconnected (unless the server said "shutdown" first),
// waits kReconnectDelay and connects again, without limit. It ends when the
// stop signal turns true or its sender (the session's manager) is gone.
// The client never sends on the WebSocket and gives it no token.
//
// Runs as one detached task on the runtime, spawned by ConnectionManager.

#include <optional>
#include <string>

#include "vorn/client/client.hpp"
#include "vorn/runtime/awaitable.hpp"
#include "vorn/tls/trust.hpp"

namespace vorn::client {

/// The listener task's body; returns when it stops.
[[nodiscard]] rt::Awaitable<void> run_websocket_listener(std::string ws_url, EventSender events,
                                                         rt::WatchReceiver<bool> stop,
                                                         std::optional<tls::TlsConfig> tls);

}  // namespace vorn::client
