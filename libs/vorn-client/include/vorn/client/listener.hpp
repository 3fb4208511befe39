#pragma once
// A session's event listener: keeps the server's "/api/ws/events" WebSocket
// open for as long as the session lives and publishes what it reads.
//
// Each text message is read as a ServerEvent and published as
// SessionEventKind on the session's broadcast channel; a message that does not
// read is logged short (its error, a prefix and its length; a run of the same
// error is counted, not logged again) and skipped; a message over
// kMaxEventMessageBytes is skipped with a warning; binary frames are ignored.
// When the stream is lost (an error, its end, a message over twice the limit) the
// listener publishes Disconnected (unless the server said "shutdown" first),
// waits kReconnectDelay and connects again, without limit. It ends when the
// stop signal turns true or its sender (the session's manager) is gone.
// The client never sends on the WebSocket and gives it no token.
//
// Runs as one detached task on the runtime, spawned by ConnectionManager.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/client/client.hpp"
#include "vorn/runtime/awaitable.hpp"
#include "vorn/tls/trust.hpp"

namespace vorn::client {

/// The largest event message read (the largest a server sends is an
/// enrichment batch of some thousand paths, far below it).
inline constexpr std::uint64_t kMaxEventMessageBytes = std::uint64_t{16} << 20;

/// The log lines of unrecognised messages on one connection: each is told
/// by its error, its length and a short prefix; a run of messages failing
/// with the same error is told once, with its count at 10, 100, 1000, ...
/// messages and when the run ends.
class UnrecognizedMessages {
 public:
  /// The longest prefix of a message and of an error text logged.
  static constexpr std::size_t kPrefixBytes = 64;
  static constexpr std::size_t kErrorBytes = 160;

  void saw(std::string_view error, std::string_view message);
  /// Ends the run (the stream ended): its count is logged if not yet.
  void end_run();

 private:
  std::string error_;  // of the current run, shortened
  std::uint64_t count_ = 0;
  std::uint64_t reported_ = 0;
  std::uint64_t next_report_ = 10;
};

/// The listener task's body; returns when it stops.
[[nodiscard]] rt::Awaitable<void> run_websocket_listener(std::string ws_url, EventSender events,
                                                         rt::WatchReceiver<bool> stop,
                                                         std::optional<tls::TlsConfig> tls);

}  // namespace vorn::client
