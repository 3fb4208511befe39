/*
 * Runs a small HTTP server on the loopback address that waits for a sign-in redirect and passes
 * its address to the application as an event. start_callback_server binds a port and gives the
 * listener to a detached thread, where run_callback_server takes connections one by one and
 * handle_oauth_request decides whether to go on or stop. Without a redirect_uri the browser gets a
 * page whose script reports the page's full address in a header of a second request; this includes
 * the fragment, which browsers leave out of requests. send_oauth_cancel stops a server by
 * connecting and writing the stop marker.
 */
#include "vorn/plugin_oauth/server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "vorn/base/syscall.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/log/log.hpp"
#include "vorn/plugin_oauth/http_request.hpp"
#include "vorn/shell/core/window.hpp"
#include "vorn/url/url.hpp"

namespace vorn::plugin_oauth {

namespace {

// The loggers are never destroyed: a server thread may still log while the
// process runs its exit handlers.
const vorn::log::Logger& log() {
  static const auto* logger = new vorn::log::Logger("plugin_oauth");
  return *logger;
}
const vorn::log::Logger& impl_log() {
  static const auto* logger = new vorn::log::Logger("plugin_oauth::plugin_impl");
  return *logger;
}

// Owns a socket descriptor.
using Fd = vorn::UniqueFd;

// Port and address are stored in network byte order. The listener and the cancelling client share
// this helper, so both mean 127.0.0.1.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Port 0 lets the system choose a free port, which bound_port then reads back. On a failure the
// error text is built before the Fd closes the socket, so closing cannot change the errno it
// reports.
Result<Fd, std::string> bind_loopback(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return vorn::fail(errno_text(errno));
  // As a listener is usually opened: a port whose last connection is in
  // TIME_WAIT can be bound again (a live listener still cannot).
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return vorn::fail(errno_text(errno));
  }
  if (::listen(fd.get(), 128) != 0) return vorn::fail(errno_text(errno));
  return fd;
}

Result<std::uint16_t, std::string> bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return vorn::fail(errno_text(errno));
  return ntohs(addr.sin_port);
}

// Writes all of `bytes`; 0 or the errno of the failed send. MSG_NOSIGNAL:
// a browser that went away must not raise SIGPIPE.
int send_all(int fd, std::string_view bytes) {
  // send may take only part of the bytes, so the rest goes out in the next round. EINTR means
  // nothing was sent and the same bytes are tried again; an expired send timeout comes back as an
  // errno and ends the loop.
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Compares only as many bytes as both sides have, so a mere beginning of the marker, or no bytes
// at all, also counts as a match. Callers that need the whole marker must check the length as
// well.
bool starts_with_marker(std::string_view bytes) {
  const std::size_t n = std::min(bytes.size(), kStopMarker.size());
  return std::memcmp(bytes.data(), kStopMarker.data(), n) == 0;
}

// What reading a connection gave.
struct ReadHead {
  std::size_t length = 0;
  bool stop = false;  // the stop marker came
};

// Reads until the request head is complete (or plainly not a request), the
// buffer is full, the peer stops sending or the time limit passes. A head
// may arrive in several writes; a connection that sends nothing ends at
// the limit, so it cannot hold the server.
ReadHead read_head(int fd, std::array<char, kRequestBufferBytes>& buffer, const ServerOptions& options) {
  ReadHead r;
  const auto deadline = std::chrono::steady_clock::now() + options.read_timeout;
  // Only the parse status matters here; handle_oauth_request parses the final bytes again for the
  // contents.
  HttpRequest scratch;
  while (r.length < buffer.size()) {
    const std::string_view got(buffer.data(), r.length);
    if (r.length >= kStopMarker.size() && starts_with_marker(got)) {
      r.stop = true;
      return r;
    }
    // A start of the marker waits for the rest; anything else is parsed.
    if (r.length > 0 && !starts_with_marker(got) && parse_http_request(got, scratch) != HttpParse::Partial) return r;
    // The time left is worked out anew in each round, so a peer that sends one byte at a time
    // cannot extend the limit. With a limit of 300 ms and 120 ms used, poll waits at most 180 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      log().error("Error reading incoming connection: no complete request within {} ms",
                  options.read_timeout.count());
      return r;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      log().error("Error reading incoming connection: {}", errno_text(errno));
      return r;
    }
    if (ready == 0) continue;  // the deadline check above ends it
    ssize_t n = ::recv(fd, buffer.data() + r.length, buffer.size() - r.length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      log().error("Error reading incoming connection: {}", errno_text(errno));
      return r;
    }
    // The peer stopped sending. What came so far is returned, and the handler judges whether it is
    // a usable request.
    if (n == 0) return r;
    r.length += static_cast<std::size_t>(n);
  }
  // The loop ended because the buffer is full, and the last recv was not yet checked for the
  // marker.
  r.stop = r.length >= kStopMarker.size() && starts_with_marker(std::string_view(buffer.data(), r.length));
  return r;
}

std::string script_element(bool host_is_localhost, std::uint16_t port) {
  return fmt::format("<script>fetch(\"http://{}:{}{}\",{{headers:{{\"{}\":window.location.href}}}})</script>",
                     host_is_localhost ? "localhost" : "127.0.0.1", port, kCallbackPath, kFullUrlHeader);
}

// The search resumes behind the match in the source text, so inserted text is not searched again.
// That matters because oauth_page replaces "<head>" with text that itself starts with "<head>".
// `what` must not be empty, or `from` would not advance.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    auto at = text.find(what, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(with);
    from = at + what.size();
  }
  out.append(text.substr(from));
  return out;
}

// A failed emit is only logged, since the server thread has no caller left to report it to.
void send_event(shell::Window& window, std::string_view event, const std::string& payload) {
  auto sent = window.emit(event, nlohmann::ordered_json(payload));
  if (!sent) impl_log().error("Error emitting {} event: {}", event, sent.error());
}

}  // namespace

// Puts the script where it runs in any response. The tags are matched literally, so a head tag
// with attributes falls through to the next case. Each match gets the script:
// "<head></head><p><head>" ends up with two copies, and "<body>Done</body>" gets a new head
// element in front.
std::string oauth_page(const std::optional<std::string>& response, bool host_is_localhost, std::uint16_t port) {
  const std::string script = script_element(host_is_localhost, port);
  if (!response) return "<html><head>" + script + "</head><body>Please return to the app.</body></html>";
  if (response->find("<head>") != std::string::npos) return replace_all(*response, "<head>", "<head>" + script);
  if (response->find("<body>") != std::string::npos) {
    return replace_all(*response, "<body>", "<head>" + script + "</head><body>");
  }
  log().warn("`response` does not contain a body or head element. Prepending a head element...");
  return "<head>" + script + "</head>" + *response;
}

// The checks run in order of precedence: stop marker, exit path, redirect, then header fields. The
// descriptor stays owned by the caller, which closes it after every outcome.
RequestOutcome handle_oauth_request(int fd, const OauthConfig& config, std::uint16_t port,
                                    const ServerOptions& options) {
  using Kind = RequestOutcome::Kind;
  std::array<char, kRequestBufferBytes> buffer{};
  const ReadHead head = read_head(fd, buffer, options);
  if (head.stop) return {Kind::Stop, {}};

  HttpRequest request;
  const HttpParse parsed = parse_http_request(std::string_view(buffer.data(), head.length), request);
  // A head that fills the whole buffer is taken as far as it was parsed; one
  // that stopped short, a malformed one and one with too many fields get no
  // answer.
  const bool full = head.length == buffer.size();
  if (parsed == HttpParse::Invalid || parsed == HttpParse::TooManyHeaders ||
      (parsed == HttpParse::Partial && !full)) {
    return {Kind::KeepListening, {}};
  }

  const std::string target(request.target);
  // Comes before the redirect, so the exit path ends the server without an event even when a
  // redirect_uri is set.
  if (target == kExitPath) return {Kind::Stop, {}};

  if (config.redirect_uri) {
    const std::string answer =
        fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", *config.redirect_uri);
    // If the answer could not be sent the server keeps listening, so the browser can still try
    // again.
    if (int err = send_all(fd, answer); err != 0) {
      log().error("Failed to write OAuth redirect response: {}", errno_text(err));
      return {Kind::KeepListening, {}};
    }
    return {Kind::StopWithAddress, fmt::format("http://127.0.0.1:{}{}", port, target)};
  }

  bool host_is_localhost = false;
  // Fields are handled in the order they came. The full address header ends the search at once,
  // whatever the request path, and a later Host replaces an earlier one.
  for (std::size_t i = 0; i < request.header_count; ++i) {
    const auto& field = request.headers[i];
    if (field.name == kFullUrlHeader) return {Kind::StopWithAddress, utf8::to_valid_lossy(field.value)};
    if (field.name == "Host") host_is_localhost = utf8::to_valid_lossy(field.value).starts_with("localhost");
  }
  // Only logged: the page is still sent below and the server goes on.
  if (target == kCallbackPath) {
    log().error("Client fetched callback path but the request didn't contain the expected header.");
  }
  const std::string page = oauth_page(config.response, host_is_localhost, port);
  // size() counts bytes, as Content-Length requires, so non-ASCII pages get the right length too.
  const std::string answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", page.size(), page);
  if (int err = send_all(fd, answer); err != 0) {
    log().error("Failed to write OAuth callback response: {}", errno_text(err));
  }
  return {Kind::KeepListening, {}};
}

// Takes ownership of listener_fd. The listener closes only on return, after any event was sent, so
// a refused connection tells an observer that the event is already out.
void run_callback_server(int listener_fd, std::uint16_t port, const OauthConfig& config, shell::Window& window,
                         const ServerOptions& options) {
  Fd listener(listener_fd);
  RequestOutcome outcome;
  while (true) {
    // Connections are served strictly one after another. This Fd closes at the end of each round,
    // which tells the peer that the answer is complete.
    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) {
      if (errno != EINTR) log().error("Error reading incoming connection: {}", errno_text(errno));
      continue;
    }
    // An answer must not wait on a browser that stopped reading either.
    timeval limit{static_cast<time_t>(options.read_timeout.count() / 1000),
                  static_cast<suseconds_t>(options.read_timeout.count() % 1000 * 1000)};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    outcome = handle_oauth_request(connection.get(), config, port, options);
    if (outcome.kind != RequestOutcome::Kind::KeepListening) break;
  }
  // Being stopped by the marker or the exit path sends no event, and neither does an empty address
  // header.
  if (outcome.kind != RequestOutcome::Kind::StopWithAddress || outcome.address.empty()) return;
  // Parsing only decides which event to send. The address goes out as received, not in the
  // parser's normalised form.
  auto url = url::Url::parse(outcome.address);
  if (url) {
    send_event(window, kUrlEvent, outcome.address);
  } else {
    send_event(window, kInvalidUrlEvent, url.error());
  }
}

// Without a ports list the system chooses the port. With one, the ports are tried in order until
// one binds, and if none does the error of the last attempt is returned.
Result<std::uint16_t, std::string> start_callback_server(OauthConfig config, std::shared_ptr<shell::Window> window,
                                                         ServerOptions options) {
  // Checked before anything is opened, because the thread dereferences the window without a test.
  if (!window) return vorn::fail("no window to send the sign-in events to");
  // This error survives only when the ports list is present but empty, as the loop below then
  // never runs.
  Result<Fd, std::string> bound = vorn::fail("could not resolve to any addresses");
  if (!config.ports) {
    bound = bind_loopback(0);
  } else {
    for (std::uint16_t p : *config.ports) {
      bound = bind_loopback(p);
      if (bound) break;
    }
  }
  if (!bound) return vorn::fail(std::move(bound.error()));
  Fd listener = std::move(*bound);
  VORN_TRY(std::uint16_t port, bound_port(listener.get()));
  try {
    // Everything is captured by value because the thread outlives this call. The descriptor goes
    // in as a plain number while `listener` still owns it, so if the thread cannot be created the
    // socket is closed on return.
    std::thread([fd = listener.get(), port, config = std::move(config), window = std::move(window), options] {
      run_callback_server(fd, port, config, *window, options);
    }).detach();
  } catch (const std::system_error& e) {
    return vorn::fail(fmt::format("cannot start the callback server thread: {}", e.what()));
  }
  // The thread owns the socket now.
  (void)listener.release();
  return port;
}

// The marker waits in the same queue as browser connections, so it takes effect after those ahead
// of it. Success means that the marker was sent, not that the server has already stopped. With no
// server on the port, the connect error is returned.
Result<void, std::string> send_oauth_cancel(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return vorn::fail(errno_text(errno));
  auto addr = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return vorn::fail(errno_text(errno));
  }
  const std::string_view marker(reinterpret_cast<const char*>(kStopMarker.data()), kStopMarker.size());
  if (int err = send_all(fd.get(), marker); err != 0) return vorn::fail(errno_text(err));
  return {};
}

}  // namespace vorn::plugin_oauth
