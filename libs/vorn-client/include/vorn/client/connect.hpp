#pragma once
// Connecting to a server: the health check, the server's information and
// the protocol gate, after which the session becomes the client's current one.
//
//   auto info = co_await connect_to_server(client, "192.168.1.5", 8443, options);
//   if (!info && info.error().mismatch) reply_code(info.error().mismatch->code());
//
// Runs on the shared runtime; the requests go through the blocking pool. On
// every failure the new session is released and the current one stays.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/client/client.hpp"
#include "vorn/runtime/awaitable.hpp"

namespace vorn::client {

/// The protocol version this client speaks, for both checked keys.
inline constexpr std::uint32_t kClientProtocolVersion = 5;

/// The protocol gate's refusal.
struct ProtocolMismatch {
  enum class Kind { ClientTooOld, ServerTooOld };
  Kind kind;
  std::string plane;  // "serverApiProtocol" or "playbackProtocol"
  std::uint32_t client = kClientProtocolVersion;
  std::uint32_t server = 0;

  /// "client-too-old" or "server-too-old".
  [[nodiscard]] std::string_view code() const noexcept;
  /// The text the user reads ("Client is too old for this server (client 5, server 6). Update the Vorn app.").
  [[nodiscard]] std::string message() const;
  /// ServerTooOld { plane: "serverApiProtocol", client: 5, server: 4 }
  [[nodiscard]] std::string debug_text() const;
  bool operator==(const ProtocolMismatch&) const = default;
};

/// A connect failure: the message shown, what caused it (innermost last),
/// and the mismatch when the gate refused the server.
struct ConnectError {
  std::string message;
  std::vector<std::string> causes;
  std::optional<ProtocolMismatch> mismatch;
  /// The checked session was not made current: a newer attempt took over
  /// while this one waited (message: kSupersededText).
  bool superseded = false;
};

inline constexpr std::string_view kSupersededText = "superseded by a newer selection";

[[nodiscard]] Result<void, ProtocolMismatch> check_protocol_versions(const ServerInfo& info);

/// A session that passed the checks and is now current, with what the
/// server said about itself (host, port and tls as the client reached it).
struct ConnectedSession {
  ServerInfo info;
  Connection connection;
};

/// Makes a checked session current and says so, or declines (false) when
/// the attempt it belongs to is no longer wanted; runs without any wait.
/// Empty: the session is made current (VornClient::set_connection).
using InstallSession = std::function<bool(const Connection&, const ServerInfo&)>;

/// Builds a session with `options`, checks "/health", reads "/api/info",
/// applies the gate and makes the session current through `install`.
[[nodiscard]] rt::Awaitable<Result<ConnectedSession, ConnectError>> connect_to_server(VornClient client, std::string host,
                                                                               std::uint16_t port,
                                                                               ConnectOptions options,
                                                                               InstallSession install = {});

/// Plain HTTP, then TLS accepting any certificate, both without a token.
/// Never a mismatch: both failures become "HTTP failed ({}); TLS failed ({})".
/// A superseded plain attempt is not followed by the TLS one.
[[nodiscard]] rt::Awaitable<Result<ConnectedSession, ConnectError>> connect_with_fallback(VornClient client,
                                                                                   std::string host,
                                                                                   std::uint16_t port,
                                                                                   InstallSession install = {});

}  // namespace vorn::client
