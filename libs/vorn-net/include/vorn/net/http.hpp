#pragma once
// A blocking HTTP client over libsoup, with the limits libsoup lacks.
//
//   auto client = vorn::net::HttpClient::create({}, vorn::tls::build_client_config(trust));
//   vorn::net::Request req{.url = base + "/api/info"};
//   req.headers.push_back({"Authorization", "Bearer " + token, /*sensitive=*/true});
//   auto r = client.send(req);                         // blocking: the blocking pool only
//   auto r2 = co_await client.send_async(rt, req);     // the same, from a task
//
// One SoupSession per HttpClient (copies share it), carrying the client's
// TLS trust. The session is created, configured and finally released on the
// "vorn-net" thread (libsoup wants session set-up on its creating thread);
// requests are sent synchronously from whichever thread calls send(), which
// libsoup allows from 3.2 on.
//
// HTTP/1.1 only: libsoup 3.2 offers "h2" by ALPN and has no per-session or
// per-message switch, only the SOUP_FORCE_HTTP1 environment variable. The
// library sets it (once, before its first session is made) in the session
// factory. It is process-wide: every libsoup session made later in this
// process, and child processes started afterwards, speak HTTP/1.1 too.
//
// Limits (HttpSettings; tests shorten them):
// - connect_limit: from the start of the request until the message's
//   network event says the TCP connection is up (a reused pooled connection
//   counts as up once the request is written); over it -> ConnectTimeout.
// - deadline: from the start until the whole body has been read -> Timeout.
//   libsoup's own time-out is per I/O operation, so a server trickling one
//   byte at a time would never trip it. With DeadlineKind::between_bytes it
//   is a stall limit instead: no bytes for that long -> Timeout, however
//   long the whole transfer takes (large downloads).
// - body_cap: bodies longer than this fail with BodyTooLarge (checked
//   against Content-Length first, then while reading).
//
// Redirects: followed (libsoup's default) unless the request carries a
// sensitive header or sets no_redirect; then a 3xx is returned as the
// response for the caller to word, so a token never follows a redirect.
// Headers marked sensitive never reach a log (debug_text masks them).
//
// A plain client (no TlsConfig) still verifies https the WebPki way should a
// redirect lead there.
//
// Thread-safety: send() may be called from many threads at once. Never call
// it on a runtime worker or the "vorn-net" thread (it blocks): use
// send_async. The client may be destroyed on any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/net/cancel_switch.hpp"
#include "vorn/runtime/awaitable.hpp"
#include "vorn/tls/trust.hpp"

namespace vorn::rt {
class Runtime;
}

namespace vorn::net {

using Duration = std::chrono::steady_clock::duration;

/// What `HttpSettings::deadline` measures.
enum class DeadlineKind {
  /// From the start of the request until the whole body has been read.
  whole_request,
  /// The longest wait for the next bytes: from the start until the head has
  /// arrived, then between two reads of the body. No limit on the whole.
  between_bytes,
};

struct HttpSettings {
  Duration connect_limit = std::chrono::seconds(3);
  Duration deadline = std::chrono::seconds(10);
  DeadlineKind deadline_kind = DeadlineKind::whole_request;
  std::size_t body_cap = std::size_t{256} << 20;  // 256 MiB
};

struct Header {
  std::string name;
  std::string value;
  /// Never written to a log (a bearer token, a cookie).
  bool sensitive = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  /// Sent as the request body when not empty (with content_type).
  std::string body;
  std::string content_type;
  /// A 3xx is returned instead of followed. Implied by a sensitive header.
  bool no_redirect = false;
  /// Overrides the client's body_cap for this request.
  std::optional<std::size_t> body_cap;
  /// Lets another thread stop the request.
  std::optional<CancelSwitch> cancel;
};

/// "GET http://h/p [Authorization: <redacted>, Accept: x]": for logs.
[[nodiscard]] std::string debug_text(const Request& request);

struct Response {
  unsigned status = 0;
  std::string reason;
  /// In the order received; names as the server sent them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// The first header of that name (ASCII case-insensitive).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  /// The body length the head announces: its Content-Length, when no
  /// content coding changes the count. A hint for making room, not a
  /// promise (the body may still be cut short).
  [[nodiscard]] std::optional<std::size_t> announced_length() const;
};

enum class NetErrorKind {
  InvalidUrl,      // not an absolute http(s)/ws(s) URL libsoup accepts
  Connect,         // name resolution or TCP connect failed
  ConnectTimeout,  // connect_limit passed before the connection was up
  Timeout,         // deadline passed before the body was read
  Tls,             // handshake or certificate refused (text from the TLS layer)
  BodyTooLarge,    // body over the cap
  Io,              // any other transfer or protocol failure
  Cancelled,       // the caller cancelled
};

/// "invalid_url", "connect", "connect_timeout", ...
[[nodiscard]] std::string_view kind_name(NetErrorKind kind) noexcept;

struct NetError {
  NetErrorKind kind;
  std::string text;
  /// The response's status when its head (status line and headers) was in
  /// before the failure, so the failure lies in reading the body.
  std::optional<unsigned> status = std::nullopt;
  [[nodiscard]] const std::string& message() const noexcept { return text; }
};

/// `reference` (a redirect's Location, say) resolved against the absolute
/// URL `base`, or InvalidUrl.
[[nodiscard]] Result<std::string, NetError> resolve_reference(const std::string& base, const std::string& reference);

/// "404 Not Found": the code and its standard reason phrase, or the code and
/// "<unknown status code>" for a code that has none.
[[nodiscard]] std::string status_text(unsigned status);

class HttpClient {
 public:
  /// A client with its own session. `tls`: the trust for https URLs; absent:
  /// WebPki. Cannot fail (a failure to make the session is a programming
  /// error and panics).
  [[nodiscard]] static HttpClient create(HttpSettings settings, std::optional<tls::TlsConfig> tls = std::nullopt);

  /// Sends the request and reads the whole body. Blocking (see above).
  [[nodiscard]] Result<Response, NetError> send(const Request& request) const;

  /// What send_streamed() hands its caller: the head once (status, reason
  /// and headers; body empty), then each piece of the body as it arrives.
  /// Either may answer false to stop the request: send_streamed() then ends
  /// with Cancelled ("stopped by the receiver") and drops the connection.
  /// Both run on the calling thread.
  struct BodySink {
    std::function<bool(const Response& head)> head;
    std::function<bool(std::span<const char> bytes)> chunk;
  };
  /// Sends the request and streams the body to `sink` instead of keeping
  /// it; answers the head. The body cap is checked as by send(): against
  /// Content-Length before `sink.head` runs, then against what arrived
  /// before each piece is handed on. Blocking, as send().
  [[nodiscard]] Result<Response, NetError> send_streamed(const Request& request, const BodySink& sink) const;

  /// send() on `rt`'s blocking pool (null: the process's global runtime),
  /// resuming the caller with its result.
  /// The request runs to its end (bounded by the deadline) even when the
  /// awaiting task is aborted meanwhile.
  [[nodiscard]] rt::Awaitable<Result<Response, NetError>> send_async(std::shared_ptr<rt::Runtime> rt,
                                                                     Request request) const;

  [[nodiscard]] const HttpSettings& settings() const;
  [[nodiscard]] const std::optional<tls::TlsConfig>& tls() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorn::net
