#pragma once
// The web trust: the media server the embedded interface may reach through
// the native side, by its origin and certificate pin (and bearer token),
// and the two ways it does so: the command `web_trust_fetch` (the whole
// response as JSON, body in Base64) and the "vorn-pin" URL scheme (the
// upstream response itself).
//
//   web_trust::apply_web_server_trust("https://10.0.0.5:8443", pin, token);
//   auto r = co_await web_trust::process_web_trust().send_pinned_request({.method = "GET", .target = url});
//
// Every request goes out over an HTTP client whose TLS accepts only the
// pinned certificate, to the trusted origin only (judged on the WHATWG
// parse of the target, and the URL sent is the one serialised from that
// parse), never following a redirect, its body capped.
//
// Threads and locks: a WebTrust holds two slots, the trusted server and the
// cached pinned client, each behind its own PoisonRwLock. No operation holds
// both at once, and none holds either across a network wait: readers copy
// what they need and release. Every member may be called from any thread;
// send_pinned_request from a runtime task (the request itself runs on the
// blocking pool).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorn/base/result.hpp"
#include "vorn/net/http.hpp"
#include "vorn/runtime/awaitable.hpp"
#include "vorn/runtime/poison_mutex.hpp"
#include "vorn/shell/core/scheme.hpp"

namespace vorn::web_trust {

/// The server pinned requests may reach.
struct TrustedWebServer {
  /// scheme "://" host [":" port], without trailing '/'.
  std::string origin;
  /// The certificate pin (lower-case hex SHA-256 of the leaf), as given.
  std::string cert_sha256;
  /// The bearer token; never empty when present.
  std::optional<std::string> token;
};

/// A request to forward to the trusted server.
struct ForwardRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

/// Why a forward ended before an upstream answer: an HTTP status and a text.
struct ForwardFailure {
  int status = 0;
  std::string message;
};

/// The limits of the pinned client (tests shorten them).
struct PinnedClientSettings {
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(30);
  std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(5);
  std::size_t body_cap = std::size_t{256} << 20;  // 256 MiB
};

// The texts of the refusals.
inline constexpr std::string_view kNoTrustText = "refusing TLS with no pinned certificate";
inline constexpr std::string_view kNotAUrlText = "vorn-pin target is not a url";
inline constexpr std::string_view kOtherOriginText = "vorn-pin target is not the connected server";
inline constexpr std::string_view kMalformedPinUrlText = "vorn-pin url is malformed";
inline constexpr std::string_view kOutsideAppText = "vorn-pin request from outside the application";
inline constexpr std::string_view kResponseBuildText = "response build";

class WebTrust {
 public:
  explicit WebTrust(PinnedClientSettings settings = {}) : settings_(settings) {}

  /// Sets the trusted server (origin and pin given, pin not empty) or
  /// clears it; either way the cached client is dropped. An origin that is
  /// not "https" (or "http" to a loopback host) would send the token in
  /// clear and never check the pin: the trust is cleared and a warning
  /// logged.
  void apply_web_server_trust(std::optional<std::string> origin, std::optional<std::string> cert_sha256,
                              std::optional<std::string> token);
  void clear_trusted_server();
  void clear_pinned_client();
  /// A copy of the trusted server; none when none is set (or the lock is poisoned).
  [[nodiscard]] std::optional<TrustedWebServer> trusted_server();

  /// The client for `pin`: the cached one when its pin is the same text,
  /// else a new one (then cached). Two misses at once may both build; the
  /// later store wins.
  [[nodiscard]] Result<net::HttpClient, std::string> pinned_http_client(const std::string& pin);

  /// Checks the target against the trusted server and sends the request
  /// over the pinned client (adding the bearer token unless the caller gave
  /// an Authorization header). Upstream error statuses are answers, not
  /// failures.
  [[nodiscard]] rt::Awaitable<Result<net::Response, ForwardFailure>> send_pinned_request(ForwardRequest request);

  /// The response of send_pinned_request_base64: the head (its body empty)
  /// and the body as standard Base64.
  struct Base64Response {
    net::Response head;
    std::string body_base64;
  };
  /// send_pinned_request with the same checks and failures, whose body is
  /// written as Base64 piece by piece as it arrives, never held as bytes.
  [[nodiscard]] rt::Awaitable<Result<Base64Response, ForwardFailure>> send_pinned_request_base64(
      ForwardRequest request);

  [[nodiscard]] const PinnedClientSettings& settings() const { return settings_; }

 private:
  struct CachedClient {
    std::string pin;
    net::HttpClient client;
  };
  struct CheckedForward {
    net::HttpClient client;
    net::Request request;
  };
  // The checks of a forward, in their order, and the request they let out.
  [[nodiscard]] Result<CheckedForward, ForwardFailure> check_forward(ForwardRequest request);

  PinnedClientSettings settings_;
  rt::PoisonRwLock<std::optional<TrustedWebServer>> trusted_{"web trust slot RwLock poisoned"};
  rt::PoisonRwLock<std::optional<CachedClient>> pinned_client_{"pinned client slot RwLock poisoned"};
};

/// The process-wide web trust, empty at start, never stored.
[[nodiscard]] WebTrust& process_web_trust();

/// True for an origin the trust may hold: "https", or "http" to a host
/// tls::is_loopback_host accepts.
[[nodiscard]] bool origin_scheme_allowed(std::string_view origin);

/// The target's origin as the check compares it: scheme "://" host, then
/// ":" port when the URL has a non-default port; none when it does not
/// parse. Also gives the URL serialised from that parse.
struct ParsedTarget {
  std::string origin;
  std::string href;
};
[[nodiscard]] std::optional<ParsedTarget> parse_target(std::string_view target);

/// True when `method` is an HTTP method token (RFC 9110 tchar).
[[nodiscard]] bool is_method_token(std::string_view method);
/// The request headers forwarded upstream, in order; `authorization_met`
/// tells whether one was named "authorization" (any case, kept or not).
[[nodiscard]] std::vector<net::Header> forwarded_headers(const std::vector<std::pair<std::string, std::string>>& headers,
                                                         bool& authorization_met);

/// The target a "vorn-pin" URI carries (its "u" query parameter, else its
/// path), or none.
[[nodiscard]] std::optional<std::string> parse_pin_uri(std::string_view uri);
/// '%' and two hex digits become that byte, '+' a space; read as UTF-8
/// with invalid sequences replaced.
[[nodiscard]] std::string percent_decode_string(std::string_view text);
/// "http://" and "https://" kept, "http:/" and "https:/" mended, else none.
[[nodiscard]] std::optional<std::string> normalize_pin_target(std::string_view text);
/// `url` without its query and fragment, for logs.
[[nodiscard]] std::string without_query(std::string_view url);

/// The scheme's answer to a preflight: 204 with the CORS headers.
[[nodiscard]] shell::SchemeResponse pin_preflight_response();
/// A plain-text error answer with the CORS header.
[[nodiscard]] shell::SchemeResponse pin_error_response(int status, std::string_view message);
/// The scheme's answer built from an upstream response.
[[nodiscard]] shell::SchemeResponse pin_upstream_response(const net::Response& upstream);

/// The success reply of web_trust_fetch: {"status", "headers", "bodyBase64"}.
[[nodiscard]] Result<std::string, std::string> web_fetch_response_json(
    int status, const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body_base64);

/// Whether a "vorn-pin" request may be served: only to the web view of
/// "main" while it shows the embedded interface.
[[nodiscard]] bool request_from_application(const shell::SchemeRequest& request);

/// The "vorn-pin" handler: answers the responder exactly once.
rt::Awaitable<void> handle_pin_request(WebTrust& trust, shell::SchemeRequest request, shell::SchemeResponder responder);

// The interface commands (on the process-wide trust).
Result<nlohmann::ordered_json, std::string> set_web_server_trust(std::optional<std::string> origin,
                                                                 std::optional<std::string> cert_sha256,
                                                                 std::optional<std::string> token);
rt::Awaitable<Result<nlohmann::ordered_json, std::string>> web_trust_fetch(std::string url, std::string method,
                                                                           std::map<std::string, std::string> headers,
                                                                           std::optional<std::string> body);
/// web_trust_fetch on a given trust (tests).
rt::Awaitable<Result<nlohmann::ordered_json, std::string>> web_trust_fetch_on(WebTrust& trust, std::string url,
                                                                              std::string method,
                                                                              std::map<std::string, std::string> headers,
                                                                              std::optional<std::string> body);

}  // namespace vorn::web_trust
