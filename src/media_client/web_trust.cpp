/*
 * Forwards web requests to the one media server that is trusted, over a client that pins its
 * certificate, and adds the stored token. apply_web_server_trust fills or clears the trust;
 * check_forward holds each request against it and builds what is sent. Two ways lead there:
 * handle_pin_request answers the custom scheme with raw bytes, and web_trust_fetch_on answers a
 * command with JSON and a base64 body. The trust and the cached client are shared and reached
 * through read and write guards, so requests can run while the trust changes. With no trust set, a
 * forward ends in 403.
 */
#include "web_trust.hpp"

#include <algorithm>
#include <cctype>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorn/base/base64.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/log/log.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/shell/core/ipc.hpp"
#include "vorn/tls/trust.hpp"
#include "vorn/url/url.hpp"

namespace vorn::web_trust {

namespace {

const vorn::log::Logger kLog("Vorn::web_trust");

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char above 0x7F can be; hence the
  // cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A field value HTTP can carry: no control characters but horizontal tab.
bool is_field_value(std::string_view v) {
  // Bytes from 0x80 up pass, and so does an empty value. Refusing CR and LF matters most: a line
  // break inside a value would begin another header line.
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

bool is_hop_header(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "transfer-encoding";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Marks a character that is no hex digit; percent_decode_string tests for it before it computes
  // a byte.
  return -1;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

shell::SchemeResponse with_cors(shell::SchemeResponse r) {
  // Without this header the page's own script could not read the answer, error texts included.
  r.headers.emplace_back("access-control-allow-origin", std::string(shell::kEmbeddedOrigin));
  return r;
}

}  // namespace

// --- the slots -----------------------------------------------------------

void WebTrust::clear_trusted_server() {
  if (auto guard = trusted_.write()) **guard = std::nullopt;
}

void WebTrust::clear_pinned_client() {
  if (auto guard = pinned_client_.write()) **guard = std::nullopt;
}

// Returns a copy, so the guard is released before a request goes out and a later change of trust
// does not touch a request under way. A guard that cannot be had counts as no trust.
std::optional<TrustedWebServer> WebTrust::trusted_server() {
  auto guard = trusted_.read();
  if (!guard) return std::nullopt;
  return **guard;
}

bool origin_scheme_allowed(std::string_view origin) {
  if (origin.starts_with("https://")) return true;
  if (!origin.starts_with("http://")) return false;
  auto parsed = url::Url::parse(origin);
  return parsed && tls::is_loopback_host(parsed->host());
}

// Replaces the whole trust or clears it; there is no state with an origin but no pin. An empty pin
// counts as a missing one. Trailing slashes are cut from the origin because check_forward compares
// it as text with the origin parse_target builds, which has none.
void WebTrust::apply_web_server_trust(std::optional<std::string> origin, std::optional<std::string> cert_sha256,
                                      std::optional<std::string> token) {
  if (cert_sha256 && cert_sha256->empty()) cert_sha256.reset();
  if (!origin || !cert_sha256) {
    clear_trusted_server();
    clear_pinned_client();
    return;
  }
  while (!origin->empty() && origin->back() == '/') origin->pop_back();
  // An empty token becomes no token; otherwise check_forward would send a bearer header with
  // nothing in it.
  if (token && token->empty()) token.reset();
  if (!origin_scheme_allowed(*origin)) {
    // Plain http to another machine would carry the token in clear and
    // never meet the pin.
    kLog.warn("[web-trust] refusing origin={}: not https (http only to this machine); trust cleared", *origin);
    clear_trusted_server();
    clear_pinned_client();
    return;
  }
  // Logged before the strings are moved into the slot. Of the token, the log says no more than
  // whether there is one.
  kLog.info("[web-trust] pin set origin={} authenticated={}", *origin, token.has_value());
  if (auto guard = trusted_.write()) {
    **guard = TrustedWebServer{std::move(*origin), std::move(*cert_sha256), std::move(token)};
  }
  clear_pinned_client();
}

// Gives a client bound to this pin, from the cache when it fits. The read guard sits in its own
// block so that it is gone before the write guard is asked for below; holding both on one lock
// would block.
Result<net::HttpClient, std::string> WebTrust::pinned_http_client(const std::string& pin) {
  {
    auto guard = pinned_client_.read();
    if (!guard) return fail(std::string(guard.error().message()));
    // The pin is compared even though a change of trust clears the slot: a request that read the
    // old trust may store its client after that clearing. Such a leftover fails this test and is
    // replaced.
    if (**guard && (**guard)->pin == pin) return (**guard)->client;
  }
  net::HttpSettings settings;
  settings.deadline = settings_.deadline;
  settings.connect_limit = settings_.connect_limit;
  settings.body_cap = settings_.body_cap;
  net::HttpClient client = net::HttpClient::create(settings, tls::build_client_config(tls::PinSha256{pin}));
  // Two callers that both miss the cache each build a client and return their own; the later write
  // is the one that stays.
  auto guard = pinned_client_.write();
  if (!guard) return fail(std::string(guard.error().message()));
  **guard = CachedClient{pin, client};
  return client;
}

WebTrust& process_web_trust() {
  // One instance for the process, built on the first call; the language makes that first call
  // thread-safe. Both commands at the end use it.
  static WebTrust trust;
  return trust;
}

// --- the checks of a forward -----------------------------------------------

std::optional<ParsedTarget> parse_target(std::string_view target) {
  auto parsed = url::Url::parse(target);
  if (!parsed) return std::nullopt;
  ParsedTarget out;
  out.origin = std::string(parsed->scheme()) + "://" + std::string(parsed->host());
  if (auto port = parsed->port(); port && port != url::default_port(parsed->scheme())) {
    out.origin += ":" + std::to_string(*port);
  }
  // The parsed form is what gets sent, so the address that was checked and the address that is
  // used come from the same parse.
  out.href = parsed->href();
  return out;
}

bool is_method_token(std::string_view method) {
  return !method.empty() &&
         std::all_of(method.begin(), method.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

std::vector<net::Header> forwarded_headers(const std::vector<std::pair<std::string, std::string>>& headers,
                                           bool& authorization_met) {
  authorization_met = false;
  std::vector<net::Header> out;
  for (const auto& [name, value] : headers) {
    const std::string lower = ascii_lower(name);
    // These describe the incoming connection and body. The outgoing request has its own, and a
    // stale length or host would contradict them.
    if (lower == "host" || lower == "connection" || lower == "content-length" || lower == "transfer-encoding") {
      continue;
    }
    const bool authorization = lower == "authorization";
    // Noted before the validity test: an Authorization header that is then left out still counts
    // as met, and the stored token is not put in its place.
    authorization_met = authorization_met || authorization;
    if (!is_method_token(name) || !is_field_value(value)) continue;  // not valid in HTTP: left out
    out.push_back({name, value, authorization || lower == "cookie"});
  }
  return out;
}

// Turns a request into a client and a request ready to send, or a failure with its HTTP status.
// The trust is looked up first, so with none set even a malformed target gets 403. After that, 400
// means the target is no URL, 403 another origin, and 502 that the client or the bearer header
// could not be made.
Result<WebTrust::CheckedForward, ForwardFailure> WebTrust::check_forward(ForwardRequest request) {
  auto trusted = trusted_server();
  if (!trusted) return fail(ForwardFailure{403, std::string(kNoTrustText)});
  auto target = parse_target(request.target);
  if (!target) return fail(ForwardFailure{400, std::string(kNotAUrlText)});
  if (target->origin != trusted->origin) return fail(ForwardFailure{403, std::string(kOtherOriginText)});
  auto client = pinned_http_client(trusted->cert_sha256);
  if (!client) return fail(ForwardFailure{502, client.error()});

  net::Request out;
  // A method that is empty or holds a character outside the token set, such as a space, is
  // replaced by GET instead of being written into the request line.
  out.method = is_method_token(request.method) ? request.method : "GET";
  out.url = target->href;
  bool authorization_met = false;
  out.headers = forwarded_headers(request.headers, authorization_met);
  // The caller's own Authorization header wins; the stored token fills in when there was none.
  if (trusted->token && !authorization_met) {
    const std::string bearer = "Bearer " + *trusted->token;
    if (!is_field_value(bearer)) return fail(ForwardFailure{502, "the bearer token is not a valid header value"});
    out.headers.push_back({"Authorization", bearer, true});
  }
  out.body = std::move(request.body);
  // A redirect could carry the token to another origin: a 3xx is the answer.
  out.no_redirect = true;
  return CheckedForward{std::move(*client), std::move(out)};
}

rt::Awaitable<Result<net::Response, ForwardFailure>> WebTrust::send_pinned_request(ForwardRequest request) {
  auto checked = check_forward(std::move(request));
  if (!checked) co_return fail(std::move(checked).error());
  // An error here means no usable response came and becomes 502. A 404 from the server is a
  // response like any other and is passed on with its status.
  auto response = co_await checked->client.send_async(rt::global_runtime(), std::move(checked->request));
  if (!response) co_return fail(ForwardFailure{502, response.error().text});
  co_return std::move(*response);
}

// Same checks as send_pinned_request, but the body is turned into base64 piece by piece as it
// arrives, so the raw body and its text are not both held in full.
rt::Awaitable<Result<WebTrust::Base64Response, ForwardFailure>> WebTrust::send_pinned_request_base64(
    ForwardRequest request) {
  auto checked = check_forward(std::move(request));
  if (!checked) co_return fail(std::move(checked).error());
  // On the blocking pool, as send_async: each piece is encoded while it is
  // still in the cache, and the bytes are never kept.
  auto job = [client = std::move(checked->client),
              out = std::move(checked->request)]() -> Result<Base64Response, net::NetError> {
    Base64Writer writer;
    std::size_t announced = 0;
    auto note_length = [&announced](const net::Response& head) {
      // A response that announces no length leaves 0, and the writer then grows as the pieces
      // come.
      announced = head.announced_length().value_or(0);
      return true;
    };
    auto encode = [&writer, &announced](std::span<const char> bytes) {
      // Room for the whole text once a body comes.
      if (const std::size_t n = std::exchange(announced, 0); n > 0) writer.reserve_for(n);
      writer.append(std::string_view(bytes.data(), bytes.size()));
      return true;
    };
    const net::HttpClient::BodySink sink{.head = note_length, .chunk = encode};
    auto head = client.send_streamed(out, sink);
    // A failure partway through drops the text encoded so far; the caller gets the error and no
    // partial body.
    if (!head) return fail(std::move(head).error());
    return Base64Response{std::move(*head), std::move(writer).finish()};
  };
  auto op = rt::global_runtime()->spawn_blocking(std::move(job));
  auto response = co_await std::move(op);
  if (!response) co_return fail(ForwardFailure{502, response.error().text});
  co_return std::move(*response);
}

// --- the scheme's URIs --------------------------------------------------------

std::string percent_decode_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  // Escapes can spell bytes that form no UTF-8, %FF for example, so the result is made valid
  // before it is used as text.
  return utf8::to_valid_lossy(out);
}

std::optional<std::string> normalize_pin_target(std::string_view text) {
  if (text.starts_with("https://") || text.starts_with("http://")) return std::string(text);
  if (text.starts_with("https:/")) return "https://" + std::string(text.substr(7));
  if (text.starts_with("http:/")) return "http://" + std::string(text.substr(6));
  return std::nullopt;
}

// Finds the target in a scheme URI, first in a u= parameter, else in the path. The query is split
// before decoding, so a target's own & must arrive as %26. In the path form the URI's query is not
// part of the target, so a ? that belongs to it must arrive as %3F.
std::optional<std::string> parse_pin_uri(std::string_view uri) {
  const std::size_t hash = uri.find('#');
  if (hash != std::string_view::npos) uri = uri.substr(0, hash);
  const std::size_t q = uri.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = uri.substr(q + 1);
    while (true) {
      const std::size_t amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      if (piece.starts_with("u=")) {
        // A u= that is not http or https is passed over, and the search goes on with the next
        // piece and then the path.
        if (auto target = normalize_pin_target(percent_decode_string(piece.substr(2)))) return target;
      }
      if (amp == std::string_view::npos) break;
      query = query.substr(amp + 1);
    }
  }
  // The path: what follows the scheme's authority, up to the query.
  std::string_view rest = uri.substr(0, q);
  if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) rest = rest.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const std::size_t slash = rest.find('/');
    // An authority with no slash after it has no path, which ends as nullopt below.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  return normalize_pin_target(percent_decode_string(rest));
}

// With neither ? nor # the whole text is kept. The log lines use this, since a query may carry
// private values.
std::string without_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

// --- the scheme's answers -------------------------------------------------------

shell::SchemeResponse pin_preflight_response() {
  shell::SchemeResponse r;
  r.status = 204;
  r.mime_type = "text/plain";
  r.headers = {{"access-control-allow-origin", std::string(shell::kEmbeddedOrigin)},
               {"access-control-allow-methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"},
               {"access-control-allow-headers", "*"}};
  return r;
}

shell::SchemeResponse pin_error_response(int status, std::string_view message) {
  shell::SchemeResponse r;
  r.status = status;
  r.mime_type = "text/plain";
  r.body = bytes_of(message);
  return with_cors(std::move(r));
}

shell::SchemeResponse pin_upstream_response(const net::Response& upstream) {
  shell::SchemeResponse r;
  // A status outside 100 to 999 has no three-digit form to pass on and is reported as 502.
  r.status = upstream.status >= 100 && upstream.status <= 999 ? static_cast<int>(upstream.status) : 502;
  for (const auto& [name, value] : upstream.headers) {
    const std::string lower = ascii_lower(name);
    if (is_hop_header(lower)) continue;
    // The upstream's own allow-origin would make a second value, and CORS
    // fails on two; the shell writes Content-Type from mime_type, and the
    // length of the body it is given.
    if (lower == "access-control-allow-origin" || lower == "content-length") continue;
    if (lower == "content-type") {
      // Goes into its own field instead of the header list; if the upstream sent several, the last
      // one stays.
      r.mime_type = value;
      continue;
    }
    if (!is_method_token(name) || !is_field_value(value)) continue;  // the web view cannot carry it
    // Repeated headers are added one by one, so their values stay separate and in the order
    // received.
    r.headers.emplace_back(name, value);
  }
  r.body = bytes_of(upstream.body);
  return with_cors(std::move(r));
}

namespace {

// Headers become an array of [name, value] pairs and not an object, so a repeated name keeps each
// of its values. Unlike pin_upstream_response, this keeps content-type and content-length, since
// here the script reads them itself. Names and values are made valid UTF-8 because dump() throws
// on anything else.
nlohmann::ordered_json web_fetch_response_value(int status,
                                                const std::vector<std::pair<std::string, std::string>>& headers,
                                                std::string body_base64) {
  nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
  for (const auto& [name, value] : headers) {
    std::string lower = ascii_lower(name);
    if (is_hop_header(lower)) continue;
    pairs.push_back(nlohmann::ordered_json::array({utf8::to_valid_lossy(lower), utf8::to_valid_lossy(value)}));
  }
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["status"] = status;
  reply["headers"] = std::move(pairs);
  reply["bodyBase64"] = std::move(body_base64);
  return reply;
}

}  // namespace

Result<std::string, std::string> web_fetch_response_json(int status,
                                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                                         std::string_view body_base64) {
  // The body text is not converted beforehand, so invalid UTF-8 in it makes dump() throw; the
  // catch turns that into an error result.
  try {
    return web_fetch_response_value(status, headers, std::string(body_base64)).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  }
}

// --- the scheme handler ---------------------------------------------------------

bool request_from_application(const shell::SchemeRequest& request) {
  // The slash after the origin is needed: without it, a page on a host whose name merely begins
  // with the same text would match too.
  return request.window_label == "main" && request.page_url.starts_with(std::string(shell::kEmbeddedOrigin) + "/");
}

// Answers one request of the custom scheme, with a single respond() on each branch. The request is
// taken by value because it is read after the coroutine has started; trust is a reference and must
// outlive the wait for the server.
rt::Awaitable<void> handle_pin_request(WebTrust& trust, shell::SchemeRequest request, shell::SchemeResponder responder) {
  // The scheme adds the user's token: only the application's own page may use it.
  if (!request_from_application(request)) {
    responder.respond(pin_error_response(403, kOutsideAppText));
    co_return;
  }
  // Comes after the page check, so a preflight from elsewhere gets 403, and before the URI is
  // parsed, so its target need not be valid.
  if (request.method == "OPTIONS") {
    responder.respond(pin_preflight_response());
    co_return;
  }
  auto target = parse_pin_uri(request.uri);
  if (!target) {
    kLog.warn("[web-trust] malformed vorn-pin uri={}", without_query(request.uri));
    responder.respond(pin_error_response(400, kMalformedPinUrlText));
    co_return;
  }
  // This is a notice in the log and nothing more; the request is still forwarded with its empty
  // body.
  if (request.method == "POST" && request.body.empty()) {
    kLog.warn("[web-trust] POST {} arrived with an empty body (Android custom protocols drop it)",
              without_query(*target));
  }
  ForwardRequest forward;
  forward.method = request.method;
  forward.target = *target;
  for (const auto& [name, value] : request.headers) forward.headers.emplace_back(ascii_lower(name), utf8::to_valid_lossy(value));
  forward.body.assign(request.body.begin(), request.body.end());
  auto response = co_await trust.send_pinned_request(std::move(forward));
  if (!response) {
    // The failure's status becomes the response status, so the page sees 403, 400 or 502 with the
    // reason as plain text.
    responder.respond(pin_error_response(response.error().status, response.error().message));
    co_return;
  }
  responder.respond(pin_upstream_response(*response));
}

// --- the commands ------------------------------------------------------------------

Result<nlohmann::ordered_json, std::string> set_web_server_trust(std::optional<std::string> origin,
                                                                 std::optional<std::string> cert_sha256,
                                                                 std::optional<std::string> token) {
  // A refused origin is logged and clears the trust, yet the command still succeeds with null; the
  // caller learns of it when a forward answers 403.
  process_web_trust().apply_web_server_trust(std::move(origin), std::move(cert_sha256), std::move(token));
  return nlohmann::ordered_json(nullptr);
}

// Takes the trust as a parameter so it can run on an instance other than the process-wide one,
// which must then outlive the request.
rt::Awaitable<Result<nlohmann::ordered_json, std::string>> web_trust_fetch_on(WebTrust& trust, std::string url,
                                                                              std::string method,
                                                                              std::map<std::string, std::string> headers,
                                                                              std::optional<std::string> body) {
  // Logged before url and body are moved from below; the body appears as its size alone.
  kLog.info("[web-trust] invoke {} {} body_bytes={}", method, without_query(url), body ? body->size() : 0);
  ForwardRequest forward;
  forward.method = std::move(method);
  forward.target = std::move(url);
  forward.headers.assign(headers.begin(), headers.end());
  if (body) forward.body = std::move(*body);
  auto response = co_await trust.send_pinned_request_base64(std::move(forward));
  // A command has no status of its own, so the number goes in front of the message, as in "403: "
  // and the reason. A server's own 404 is no failure here and arrives in the reply's status.
  if (!response) co_return fail(fmt::format("{}: {}", response.error().status, response.error().message));
  // Every text in it is valid UTF-8, so writing it cannot fail.
  co_return web_fetch_response_value(static_cast<int>(response->head.status), response->head.headers,
                                     std::move(response->body_base64));
}

rt::Awaitable<Result<nlohmann::ordered_json, std::string>> web_trust_fetch(std::string url, std::string method,
                                                                           std::map<std::string, std::string> headers,
                                                                           std::optional<std::string> body) {
  // Not a coroutine itself: the arguments move straight into the frame of web_trust_fetch_on, and
  // the static instance outlives it.
  return web_trust_fetch_on(process_web_trust(), std::move(url), std::move(method), std::move(headers),
                            std::move(body));
}

}  // namespace vorn::web_trust
