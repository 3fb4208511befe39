// Connecting to a server and the protocol gate.

#include "vorn/client/connect.hpp"

#include <fmt/format.h>

#include "vorn/log/log.hpp"
#include "vorn/runtime/runtime.hpp"

namespace vorn::client {

namespace {

// Probes a server with two HTTP requests and hands out a session once its protocol versions pass.
// connect_to_server opens a Connection, asks /health, reads /api/info, runs
// check_protocol_versions on the answer and only then installs the connection, either in the
// client or through the caller's install function. Every failure returns before that point, so a
// failed attempt leaves the client's current connection in place. connect_with_fallback runs the
// same steps over plain HTTP first and then over TLS.
const vorn::log::Logger kLibLog("vorn_client");
const vorn::log::Logger kGateLog("vorn_client::connection");

// Builds the ordinary failures: a message and at most one cause. Mismatch and superseded results
// are built where they arise, because callers branch on those fields.
ConnectError connect_error(std::string message, std::optional<std::string> cause = std::nullopt) {
  ConnectError e{.message = std::move(message)};
  if (cause) e.causes.push_back(std::move(*cause));
  return e;
}

// Versions must be equal, not merely compatible; 0 means the server reported none and passes. If
// the client were at 5, server 4 would give ServerTooOld and server 6 ClientTooOld.
std::optional<ProtocolMismatch> check_plane(std::string_view plane, std::uint32_t server) {
  if (server == 0 || server == kClientProtocolVersion) return std::nullopt;
  return ProtocolMismatch{.kind = server < kClientProtocolVersion ? ProtocolMismatch::Kind::ServerTooOld
                                                                  : ProtocolMismatch::Kind::ClientTooOld,
                          .plane = std::string(plane),
                          .client = kClientProtocolVersion,
                          .server = server};
}

}  // namespace

std::string_view ProtocolMismatch::code() const noexcept {
  return kind == Kind::ClientTooOld ? "client-too-old" : "server-too-old";
}

// The text does not say which of the two versions differed; debug_text carries the plane for the
// log.
std::string ProtocolMismatch::message() const {
  if (kind == Kind::ClientTooOld)
    return fmt::format("Client is too old for this server (client {}, server {}). Update the Vorn app.", client,
                       server);
  return fmt::format("Server is too old for this client (client {}, server {}). Update Vorn on the host machine.",
                     client, server);
}

std::string ProtocolMismatch::debug_text() const {
  return fmt::format("{} {{ plane: \"{}\", client: {}, server: {} }}",
                     kind == Kind::ClientTooOld ? "ClientTooOld" : "ServerTooOld", plane, client, server);
}

// The API version is checked first, so when both differ only that mismatch is reported.
Result<void, ProtocolMismatch> check_protocol_versions(const ServerInfo& info) {
  // check_plane would let 0 pass as well; the separate branch exists to log it. A playback version
  // of 0 passes without a log line.
  if (info.server_api_protocol == 0) {
    kGateLog.warn("Server omitted serverApiProtocol — allowing legacy host server={} expected={}", info.name,
                  kClientProtocolVersion);
  } else if (auto m = check_plane("serverApiProtocol", info.server_api_protocol)) {
    return fail(std::move(*m));
  }
  if (auto m = check_plane("playbackProtocol", info.playback_protocol)) return fail(std::move(*m));
  return {};
}

// The parameters are taken by value because the coroutine outlives its first suspension, when
// references to a caller's locals could dangle.
rt::Awaitable<Result<ConnectedSession, ConnectError>> connect_to_server(VornClient client, std::string host,
                                                                 std::uint16_t port, ConnectOptions options,
                                                                 InstallSession install) {
  // This already spawns the event listener, before the server has answered anything. An early
  // return below drops the connection and with it the manager the listener depends on.
  auto made = client.new_connection(host, port, std::move(options));
  if (!made) co_return fail(connect_error(std::move(made.error())));
  Connection connection = std::move(*made);
  // new_connection found a runtime, so there is one.
  std::shared_ptr<rt::Runtime> runtime = client.runtime().value_or(nullptr);
  // Refers into the state shared by all copies of the connection, so it stays valid across the
  // awaits while the local connection lives.
  const ConnectionManager& manager = connection.manager();

  net::Request health = manager.authorized_get(manager.base_url() + "/health");
  health.body_cap = kInfoBodyCap;
  auto health_op = manager.http_client().send_async(runtime, std::move(health));
  auto health_response = co_await std::move(health_op);
  if (!health_response) co_return fail(connect_error("Failed to connect to server", health_response.error().text));
  // Any status outside 200 to 299 fails, so 204 passes and 404 does not.
  if (health_response->status < 200 || health_response->status > 299)
    co_return fail(
        connect_error(fmt::format("Server returned status: {} {}", health_response->status, health_response->reason)));

  net::Request info_request = manager.authorized_get(manager.base_url() + "/api/info");
  info_request.body_cap = kInfoBodyCap;
  auto info_op = manager.http_client().send_async(runtime, std::move(info_request));
  auto info_response = co_await std::move(info_op);
  if (!info_response) {
    // A body over the cap is a body that does not read.
    if (info_response.error().kind == net::NetErrorKind::BodyTooLarge)
      co_return fail(connect_error("Failed to parse server info", info_response.error().text));
    co_return fail(connect_error("Failed to get server info", info_response.error().text));
  }
  auto info = read_server_info(info_response->body);
  if (!info) co_return fail(connect_error("Failed to parse server info", info.error()));

  // What the client itself used, whatever the server believes.
  info->host = manager.host();
  info->port = manager.port();
  info->tls = manager.is_tls();

  // The gate must stand before set_server_info and install, so that a mismatched server is never
  // published.
  if (auto gate = check_protocol_versions(*info); !gate) {
    kGateLog.error("Rejecting server connection due to protocol mismatch code={} mismatch={}", gate.error().code(),
                   gate.error().debug_text());
    ConnectError e{.message = gate.error().message(), .causes = {}, .mismatch = gate.error()};
    co_return fail(std::move(e));
  }
  // Stored before installing, so whoever picks the connection up from the client finds its server
  // info already there.
  connection.set_server_info(*info);
  kLibLog.debug("ConnectedSession to {} v{}", info->name, info->version);
  // Without an install function the client's slot is replaced unconditionally; with one, the
  // caller decides and may refuse by returning false.
  if (!install) {
    client.set_connection(connection);
  } else if (!install(connection, *info)) {
    co_return fail(ConnectError{.message = std::string(kSupersededText), .causes = {}, .mismatch = {}, .superseded = true});
  }
  co_return ConnectedSession{.info = std::move(*info), .connection = std::move(connection)};
}

rt::Awaitable<Result<ConnectedSession, ConnectError>> connect_with_fallback(VornClient client, std::string host,
                                                                     std::uint16_t port, InstallSession install) {
  kLibLog.debug("Connecting to {}:{}", host, port);
  auto plain_op = connect_to_server(client, host, port, ConnectOptions{}, install);
  auto plain = co_await std::move(plain_op);
  // A superseded attempt ends here: the server was reached but the caller refused the session, so
  // a TLS retry would be pointless. Other failures, a bad status included, go on to TLS.
  if (plain || plain.error().superseded) co_return plain;
  kLibLog.debug("HTTP connect failed ({}); trying TLS", plain.error().message);
  // No pin and no token: ConnectionManager::create would refuse a token without a pin for a host
  // that is not loopback.
  auto tls_op =
      connect_to_server(client, host, port, ConnectOptions{.token = std::nullopt, .tls = TlsOptions{}}, install);
  auto tls = co_await std::move(tls_op);
  if (tls || tls.error().superseded) co_return tls;
  co_return fail(connect_error(fmt::format("HTTP failed ({}); TLS failed ({})", plain.error().message,
                                           tls.error().message)));
}

}  // namespace vorn::client
