// pair_server, select_server, get_session, disconnect_server.

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "vorn/client/connect.hpp"
#include "vorn/log/log.hpp"
#include "media_client/command_bodies.hpp"
#include "media_client/forwarding.hpp"

namespace vorn::vorn_client_commands {

namespace {

const vorn::log::Logger kSessionLog("Vorn::vorn_client_commands");

using Json = nlohmann::ordered_json;

// The pairing exchange on a session that accepts any certificate; the
// reply's token and pin, or the text of what failed.
rt::Awaitable<Result<client::PairCompleteResponse, std::string>> exchange_pairing_code(
    const client::Connection& pairing, const std::shared_ptr<rt::Runtime>& runtime, const std::string& code,
    const std::string& device_name) {
  // Borrowed from pairing, as the other reference parameters are from the caller: all of them must
  // stay alive until this coroutine has finished, across the suspension in the send.
  const client::ConnectionManager& manager = pairing.manager();
  net::Request request;
  request.method = "POST";
  request.url = manager.base_url() + "/api/pair/complete";
  request.content_type = "application/json";
  request.body = Json{{"code", code}, {"deviceName", device_name}}.dump();
  // Caps what is read from a server whose certificate nobody has checked yet; a longer body comes
  // back as BodyTooLarge, which is reported as a bad response and not as a failed request.
  request.body_cap = client::kInfoBodyCap;
  auto send_op = manager.http_client().send_async(runtime, std::move(request));
  auto response = co_await std::move(send_op);
  if (!response) {
    if (response.error().kind == net::NetErrorKind::BodyTooLarge) co_return fail(std::string("pairing response"));
    co_return fail(std::string("pairing request failed"));
  }
  // Only 4xx and 5xx count as a refusal. Another status, a 302 for example, goes on to the parser
  // and succeeds or fails by its body.
  if (response->status >= 400 && response->status <= 599) co_return fail(std::string("pairing rejected"));
  auto reply = client::read_pair_complete_response(response->body);
  if (!reply) co_return fail(std::string("pairing response"));
  co_return std::move(*reply);
}

// Runs one pairing in two connections: the first trades the code for a token and a pin, the second
// connects with both. The strings and reply are references into the caller's frame, so the caller
// must await this before it returns. reply is filled as soon as the exchange succeeds, so after an
// error it may already hold values and must not be taken as a sign of success.
rt::Awaitable<Result<client::ConnectedSession, std::string>> pair_and_connect(VornClientState& state,
                                                                              const std::string& host,
                                                                              std::uint16_t port,
                                                                              const std::string& code,
                                                                              const std::string& device_name,
                                                                              client::PairCompleteResponse& reply,
                                                                              std::uint64_t attempt,
                                                                              client::InstallSession install) {
  // First contact: no pin known yet, so any certificate is accepted, and
  // no token is sent.
  auto pairing = state.client.new_connection(
      host, port, client::ConnectOptions{.token = std::nullopt, .tls = client::TlsOptions{}});
  if (!pairing) co_return fail(std::move(pairing.error()));
  auto runtime = state.client.runtime().value_or(nullptr);
  auto exchange_op = exchange_pairing_code(*pairing, runtime, code, device_name);
  auto exchanged = co_await std::move(exchange_op);
  if (!exchanged) co_return fail(std::move(exchanged.error()));
  reply = std::move(*exchanged);
  pairing->manager().stop_listener();
  // Spares a superseded attempt the second connection. This early look takes no lock; the check
  // that decides is the one in the install callback.
  if (state.latest_attempt.load() != attempt) co_return fail(std::string(client::kSupersededText));
  // The pairing session goes only once this attempt is over.
  client::ConnectOptions paired{.token = reply.token, .tls = client::TlsOptions{.pin = reply.cert_sha256}};
  // From here on the pin just received has to match, and the install callback passed along decides
  // whether the new session becomes the current one.
  auto connect_op = client::connect_to_server(state.client, host, port, std::move(paired), std::move(install));
  auto connected = co_await std::move(connect_op);
  if (!connected) co_return fail(std::move(connected.error().message));
  co_return std::move(*connected);
}

// Makes the checked session current and starts its forwarder, unless a newer
// pair or select began meanwhile (that one decides what is current).
client::InstallSession install_if_newest(shell::AppHandle& app, StatePtr state, std::uint64_t attempt) {
  // The callback shares ownership of the state but holds app by reference, so the application
  // handle must outlive each attempt that carries it.
  return [&app, state = std::move(state), attempt](const client::Connection& c, const client::ServerInfo& info) {
    // Keeps the check and the switch together. Say attempt 4 passes the check and attempt 5 is
    // numbered right after: 5 must wait for this lock to install, so it replaces 4 and not the
    // other way round. Without the lock, 4 could overwrite 5.
    std::lock_guard lock(state->install);
    if (state->latest_attempt.load() != attempt) return false;
    state->client.set_connection(c);
    start_session_forwarding(app, *state, c, info.id);
    return true;
  };
}

// Takes its arguments by value so they live in this coroutine's frame while pair_and_connect works
// on references to them. Failures become one text with the prefix "Pairing failed: "; a failure of
// an attempt that is no longer the newest reports being superseded, whatever the actual error was.
// A session that did get installed is still reported as a success, even if a newer attempt starts
// before the reply is built.
rt::Awaitable<Reply> pair_as_attempt(std::string host, std::uint16_t port, std::string code,
                                     std::optional<std::string> device_name, AppRef app, StatePtr state,
                                     std::uint64_t attempt) {
  client::PairCompleteResponse reply;
  // The default stands in for an absent name; an empty string that was passed is sent as it is.
  const std::string device = device_name.value_or("Vorn");
  auto pair_op = pair_and_connect(*state, host, port, code, device, reply, attempt,
                                  install_if_newest(app.get(), state, attempt));
  auto connected = co_await std::move(pair_op);
  // A newer pair or select began while this one waited: it decides.
  if (!connected && state->latest_attempt.load() != attempt)
    co_return fail(fmt::format("Pairing failed: {}", client::kSupersededText));
  if (!connected) co_return fail(fmt::format("Pairing failed: {}", connected.error()));
  Json out = client::to_json(connected->info);
  out["certSha256"] = reply.cert_sha256;  // the pin pairing gave, in the server information's place
  // The caller needs this token together with certSha256 to reach the same server later through
  // select_server, which takes both as arguments.
  out["token"] = reply.token;
  co_return out;
}

// Connects to a server that needs no pairing step, under the same numbering as pair_as_attempt.
// Here failures are logged as well as returned, and the superseded case is tested first so that a
// stale attempt does not report a misleading connection error.
rt::Awaitable<Reply> select_as_attempt(std::string host, std::uint16_t port, std::optional<std::string> token,
                                       std::optional<std::string> cert_sha256, std::optional<bool> use_tls, AppRef app,
                                       StatePtr state, std::uint64_t attempt) {
  auto install = install_if_newest(app.get(), state, attempt);
  // A server on this machine is reached without its token and pin.
  std::optional<client::ConnectOptions> options;
  // For a loopback host options stays empty, which selects connect_with_fallback below; the token,
  // cert_sha256 and use_tls that were passed are then ignored.
  if (!tls::is_loopback_host(host))
    options = client::connect_options_from_args(std::move(token), std::move(cert_sha256), use_tls);
  auto connect_op = options ? client::connect_to_server(state->client, host, port, std::move(*options), install)
                            : client::connect_with_fallback(state->client, host, port, install);
  auto connected = co_await std::move(connect_op);
  if (!connected && state->latest_attempt.load() != attempt) {
    kSessionLog.error("select_server failed: {}", client::kSupersededText);
    co_return fail(fmt::format("Connection failed: {}", client::kSupersededText));
  }
  if (!connected) {
    const client::ConnectError& e = connected.error();
    kSessionLog.error("select_server failed: {}", e.message);
    // A certificate mismatch is returned as JSON text with code and message, without the
    // "Connection failed: " prefix, so the caller can tell it from the plain-text failures and act
    // on the code.
    if (e.mismatch) co_return fail(Json{{"code", std::string(e.mismatch->code())}, {"message", e.mismatch->message()}}.dump());
    co_return fail(fmt::format("Connection failed: {}", e.message));
  }
  kSessionLog.debug("select_server: connected to {}", client::debug_text(connected->info));
  co_return client::to_json(connected->info);
}

}  // namespace

// Not coroutines: the attempt is numbered when the call arrives (the command
// starts its body there), so of two calls sent one after the other the one
// sent last is the newest, whichever task runs first.
rt::Awaitable<Reply> pair_server(std::string host, std::uint16_t port, std::string code,
                                 std::optional<std::string> device_name, AppRef app, StatePtr state) {
  // The increment is atomic and yields the new number. With the counter at 6, two calls get 7 and
  // 8; the one holding 7 later finds 8 in the counter and gives way. It has to happen before state
  // is moved into the call below.
  const std::uint64_t attempt = ++state->latest_attempt;
  return pair_as_attempt(std::move(host), port, std::move(code), std::move(device_name), app, std::move(state),
                         attempt);
}

rt::Awaitable<Reply> select_server(std::string host, std::uint16_t port, std::optional<std::string> token,
                                   std::optional<std::string> cert_sha256, std::optional<bool> use_tls, AppRef app,
                                   StatePtr state) {
  // The same counter as in pair_server, so a select supersedes a pairing still under way and the
  // reverse.
  const std::uint64_t attempt = ++state->latest_attempt;
  return select_as_attempt(std::move(host), port, std::move(token), std::move(cert_sha256), use_tls, app,
                           std::move(state), attempt);
}

// A closed port, an unknown host and a timeout all come back as a successful reply holding false,
// not as a failure.
rt::Awaitable<Reply> probe_server(std::string host, std::uint16_t port) {
  auto probe_op = probe_tcp(std::move(host), port);
  const bool open = co_await std::move(probe_op);
  co_return Json(open);
}

rt::Awaitable<Reply> get_session(StatePtr state) {
  if (auto info = state->client.current_server_info())
    co_return Json{{"status", "connected"}, {"selected", client::to_json(*info)}};
  // Both replies carry the same two keys, so a reader can rely on selected being there and being
  // null when nothing is connected.
  co_return Json{{"status", "disconnected"}, {"selected", nullptr}};
}

rt::Awaitable<Reply> disconnect_server(StatePtr state) {
  // Forwarding ends before the connection is taken away, so the forwarder is told to stop while
  // its session is still in place. The connection that take_connection hands back is dropped at
  // once.
  stop_session_forwarding(*state);
  state->client.take_connection();
  co_return Json(nullptr);
}

}  // namespace vorn::vorn_client_commands
