#include "vorn/net/http.hpp"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>

#include "message_watch.hpp"
#include "vorn/base/huge_pages.hpp"
#include "vorn/base/panic.hpp"
#include "vorn/log/log.hpp"
#include "vorn/runtime/runtime.hpp"

namespace vorn::net {

namespace {

const vorn::log::Logger kLog("vorn_net::http");

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  }
  return true;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Whether the response carries a body at all: a HEAD's answer, 1xx, 204
// and 304 have none, whatever their head says.
bool has_body(std::string_view method, unsigned status) {
  return method != "HEAD" && status >= 200 && status != 204 && status != 304;
}

// The error for a body whose connection closed before its end: `received`
// bytes of what the head announced.
NetError cut_body_error(SoupEncoding encoding, std::uint64_t received, goffset length) {
  if (encoding == SOUP_ENCODING_CHUNKED)
    return {NetErrorKind::Io,
            fmt::format("connection closed before the last chunk of the chunked body (after {} bytes)", received)};
  return {NetErrorKind::Io, fmt::format("connection closed after {} of the {} body bytes its Content-Length announced",
                                        received, length)};
}

// After a chunked body read to its end: whether libsoup's chunk decoder
// stopped because the connection closed where a chunk-size line was due,
// which this libsoup reports as a plain end. One more read with an already
// cancelled GCancellable tells: a decoder that has seen the last chunk
// answers the end at once, one still waiting for input asks the connection
// and fails with the cancellation. A chain without libsoup's decoder (a
// libsoup that works otherwise) is taken as finished.
bool chunked_body_unfinished(GInputStream* top) {
  GInputStream* body = top;
  while (body != nullptr && std::strcmp(G_OBJECT_TYPE_NAME(body), "SoupBodyInputStream") != 0)
    body = G_IS_FILTER_INPUT_STREAM(body) ? g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(body)) : nullptr;
  if (body == nullptr) return false;
  GCancellable* stopped = g_cancellable_new();
  g_cancellable_cancel(stopped);
  GError* raw = nullptr;
  char probe = 0;
  const gssize n = g_input_stream_read(body, &probe, 1, stopped, &raw);
  ErrorPtr error(raw);
  g_object_unref(stopped);
  return n != 0;
}

}  // namespace

std::string debug_text(const Request& request) {
  std::string out = request.method + " " + request.url;
  if (request.headers.empty()) return out;
  out += " [";
  for (std::size_t i = 0; i < request.headers.size(); ++i) {
    const Header& h = request.headers[i];
    if (i) out += ", ";
    out += h.name + ": " + (h.sensitive ? std::string("<redacted>") : h.value);
  }
  return out + "]";
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequal(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::size_t> Response::announced_length() const {
  const auto coding = header("Content-Encoding");
  if (coding && !ascii_iequal(*coding, "identity")) return std::nullopt;
  const auto length = header("Content-Length");
  if (!length) return std::nullopt;
  std::size_t n = 0;
  const char* end = length->data() + length->size();
  const auto [at, ec] = std::from_chars(length->data(), end, n);
  if (ec != std::errc() || at != end) return std::nullopt;
  return n;
}

std::string_view kind_name(NetErrorKind kind) noexcept {
  switch (kind) {
    case NetErrorKind::InvalidUrl: return "invalid_url";
    case NetErrorKind::Connect: return "connect";
    case NetErrorKind::ConnectTimeout: return "connect_timeout";
    case NetErrorKind::Timeout: return "timeout";
    case NetErrorKind::Tls: return "tls";
    case NetErrorKind::BodyTooLarge: return "body_too_large";
    case NetErrorKind::Io: return "io";
    case NetErrorKind::Cancelled: return "cancelled";
  }
  return "io";
}

struct CancelSwitch::State {
  GCancellable* cancellable = g_cancellable_new();
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { g_object_unref(cancellable); }
};

CancelSwitch::CancelSwitch() : state_(std::make_shared<State>()) {}

void CancelSwitch::cancel() const { g_cancellable_cancel(state_->cancellable); }

bool CancelSwitch::cancelled() const { return g_cancellable_is_cancelled(state_->cancellable) != FALSE; }

namespace {
// Passes a caller's cancellation on to the request's own cancellable.
void forward_cancel(GCancellable*, gpointer request_cancellable) {
  g_cancellable_cancel(static_cast<GCancellable*>(request_cancellable));
}
}  // namespace

struct HttpClient::Impl {
  HttpSettings settings;
  std::optional<tls::TlsConfig> tls;
  SoupSession* session = nullptr;
  ~Impl() { detail::release_session(session); }
};

HttpClient HttpClient::create(HttpSettings settings, std::optional<tls::TlsConfig> tls) {
  auto impl = std::make_shared<Impl>();
  impl->settings = settings;
  impl->tls = std::move(tls);
  impl->session = detail::make_session(impl->tls);
  if (!impl->session) vorn::panic("cannot create an HTTP session");
  return HttpClient(std::move(impl));
}

const HttpSettings& HttpClient::settings() const { return impl_->settings; }

const std::optional<tls::TlsConfig>& HttpClient::tls() const { return impl_->tls; }

namespace {

// Where a request's body is read to: `head` sees the head once (it may
// stop the request), `room` gives the space for the next read (never
// empty), `landed` takes the bytes that read put at the start of it.
struct BodyTarget {
  std::function<bool(const Response& head)> head;
  std::function<std::span<char>()> room;
  std::function<bool(std::span<const char> bytes)> landed;
};

// The body of send(), read straight into the string it is returned in, so
// no byte is copied after the TLS layer wrote it: room for the announced
// length at once, else grown by doubling as bytes arrive. Each read is
// offered at least kMinRead bytes (libsoup's chunked decoder reads its
// trailer lines into the caller's buffer and refuses a tiny one): when less
// room is left, the read goes to a spare buffer and is copied over, so the
// room grows only for bytes that came. Rooms are made without writing them
// and get the huge-page hint first: every 4 KiB of fresh memory costs a
// page fault.
class InPlaceBody {
 public:
  explicit InPlaceBody(std::size_t cap) : cap_(cap) {}

  void expect(std::optional<std::size_t> length) {
    if (length) make_room(std::min(*length, cap_));
  }
  std::span<char> room() {
    if (text_.size() - filled_ >= kMinRead) return {text_.data() + filled_, text_.size() - filled_};
    return spare_;
  }
  // `bytes` came into what room() gave; the caller has checked the cap.
  void landed(std::span<const char> bytes) {
    if (bytes.data() == spare_.data()) {
      const std::size_t end = filled_ + bytes.size();
      if (end > text_.size()) make_room(std::max(std::min(std::max(2 * filled_, end + kMinRead), cap_), end));
      std::memcpy(text_.data() + filled_, bytes.data(), bytes.size());
    }
    filled_ += bytes.size();
  }
  std::string take() && {
    text_.resize(filled_);
    return std::move(text_);
  }

 private:
  static constexpr std::size_t kMinRead = 64 * 1024;

  void make_room(std::size_t size) {
    if (size <= text_.size()) return;
    std::string next;
    // The size is returned as captured: libstdc++ 12 passes the grown
    // capacity, not `size`, when it allocates.
    next.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
    advise_huge_pages(next);
    std::memcpy(next.data(), text_.data(), filled_);
    text_ = std::move(next);
  }

  std::size_t cap_;
  std::string text_;  // its size is the room made; the first filled_ bytes are the body
  std::size_t filled_ = 0;
  std::array<char, kMinRead> spare_;
};

Result<Response, NetError> transfer(const HttpClient::Impl& impl, const Request& request, const BodyTarget& target) {
  auto made = detail::new_message(request.method, request.url);
  if (!made) return fail(std::move(made).error());
  SoupMessage* msg = *made;
  GError* raw = nullptr;

  bool no_redirect = request.no_redirect;
  SoupMessageHeaders* out = soup_message_get_request_headers(msg);
  for (const Header& h : request.headers) {
    soup_message_headers_append(out, h.name.c_str(), h.value.c_str());
    no_redirect = no_redirect || h.sensitive;
  }
  if (no_redirect) soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
  if (!request.body.empty()) {
    GBytes* body = g_bytes_new(request.body.data(), request.body.size());
    soup_message_set_request_body_from_bytes(
        msg, request.content_type.empty() ? nullptr : request.content_type.c_str(), body);
    g_bytes_unref(body);
  }
  const std::size_t cap = request.body_cap.value_or(impl.settings.body_cap);

  auto watch = std::make_shared<detail::MessageWatch>(
      impl.tls ? std::optional(impl.tls->trust()) : std::optional<tls::ServerTrust>(tls::WebPki{}),
      impl.settings.connect_limit, impl.settings.deadline, impl.settings.deadline_kind);
  watch->attach(msg);
  kLog.debug("{} {}", request.method, request.url);  // headers never: they may carry a token
  // Runs the forwarder at once when the switch was thrown already.
  const gulong forwarding =
      request.cancel ? g_cancellable_connect(request.cancel->state().cancellable, G_CALLBACK(forward_cancel),
                                             watch->cancellable(), nullptr)
                     : 0;

  auto finish = [&](Result<Response, NetError> r) {
    if (forwarding != 0) g_cancellable_disconnect(request.cancel->state().cancellable, forwarding);
    watch->detach();
    g_object_unref(msg);
    if (!r) kLog.debug("{} {} failed: {}", request.method, request.url, r.error().text);
    return r;
  };

  GInputStream* in = soup_session_send(impl.session, msg, watch->cancellable(), &raw);
  ErrorPtr send_error(raw);
  raw = nullptr;
  if (!in) return finish(fail(watch->classify(send_error.get())));
  watch->note_bytes();

  Response response;
  response.status = soup_message_get_status(msg);
  if (const char* phrase = soup_message_get_reason_phrase(msg)) response.reason = phrase;
  SoupMessageHeaders* in_headers = soup_message_get_response_headers(msg);
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, in_headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) response.headers.emplace_back(name, value);

  auto too_large = [&] {
    return NetError{NetErrorKind::BodyTooLarge, fmt::format("response body larger than {} bytes", cap)};
  };
  auto stopped = [] { return NetError{NetErrorKind::Cancelled, "stopped by the receiver"}; };
  std::optional<NetError> failure;
  if (soup_message_headers_get_encoding(in_headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      static_cast<std::uint64_t>(soup_message_headers_get_content_length(in_headers)) > cap) {
    failure = too_large();
  }
  if (!failure && !target.head(response)) failure = stopped();
  // A body that ends before what its head announced is cut short, never
  // complete: Content-Length bytes are counted here (unless a content
  // coding changes the count), a chunked body must end with its last chunk.
  const SoupEncoding encoding = soup_message_headers_get_encoding(in_headers);
  const bool framed = has_body(request.method, response.status) &&
                      (encoding == SOUP_ENCODING_CHUNKED || encoding == SOUP_ENCODING_CONTENT_LENGTH);
  const goffset announced =
      encoding == SOUP_ENCODING_CONTENT_LENGTH ? soup_message_headers_get_content_length(in_headers) : -1;
  const char* coding = soup_message_headers_get_one(in_headers, "Content-Encoding");
  const bool counted = coding == nullptr || ascii_iequal(coding, "identity");
  std::size_t received = 0;
  while (!failure) {
    const std::span<char> room = target.room();
    const gssize n = g_input_stream_read(in, room.data(), room.size(), watch->cancellable(), &raw);
    if (n < 0) {
      ErrorPtr read_error(raw);
      raw = nullptr;
      const bool cut = framed && g_error_matches(read_error.get(), G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT);
      failure = cut ? cut_body_error(encoding, received, announced) : watch->classify(read_error.get());
      break;
    }
    if (n == 0) {
      const bool short_length = encoding == SOUP_ENCODING_CONTENT_LENGTH && counted &&
                                static_cast<std::uint64_t>(received) < static_cast<std::uint64_t>(announced);
      const bool no_last_chunk = encoding == SOUP_ENCODING_CHUNKED && chunked_body_unfinished(in);
      if (framed && (short_length || no_last_chunk)) failure = cut_body_error(encoding, received, announced);
      break;
    }
    watch->note_bytes();
    if (received + static_cast<std::size_t>(n) > cap) {
      failure = too_large();
      break;
    }
    received += static_cast<std::size_t>(n);
    if (!target.landed(std::span<const char>(room.data(), static_cast<std::size_t>(n)))) failure = stopped();
  }
  if (failure) {
    failure->status = response.status;
    g_cancellable_cancel(watch->cancellable());  // drop the connection, not drain it
  }
  g_input_stream_close(in, nullptr, nullptr);
  g_object_unref(in);
  if (failure) return finish(fail(std::move(*failure)));
  return finish(std::move(response));
}

}  // namespace

Result<Response, NetError> HttpClient::send(const Request& request) const {
  InPlaceBody body(request.body_cap.value_or(impl_->settings.body_cap));
  const BodyTarget target{.head =
                              [&body, &request](const Response& head) {
                                // A HEAD's answer, 204 and 304 have no body, whatever length they name.
                                body.expect(has_body(request.method, head.status) ? head.announced_length()
                                                                                  : std::optional<std::size_t>(0));
                                return true;
                              },
                          .room = [&body] { return body.room(); },
                          .landed =
                              [&body](std::span<const char> bytes) {
                                body.landed(bytes);
                                return true;
                              }};
  auto response = transfer(*impl_, request, target);
  if (response) response->body = std::move(body).take();
  return response;
}

Result<Response, NetError> HttpClient::send_streamed(const Request& request, const BodySink& sink) const {
  // One buffer for every read: each piece is handed on before the next.
  std::array<char, 64 * 1024> buf{};
  const BodyTarget target{
      .head = sink.head, .room = [&buf] { return std::span<char>(buf); }, .landed = sink.chunk};
  return transfer(*impl_, request, target);
}

std::string status_text(unsigned status) {
  // libsoup names every code it knows and answers "Unknown Error" otherwise.
  const char* phrase = soup_status_get_phrase(status);
  const std::string_view known = phrase ? phrase : "";
  return fmt::format("{} {}", status, known.empty() || known == "Unknown Error" ? "<unknown status code>" : known);
}

Result<std::string, NetError> resolve_reference(const std::string& base, const std::string& reference) {
  GError* raw = nullptr;
  gchar* joined = g_uri_resolve_relative(base.c_str(), reference.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS), &raw);
  ErrorPtr error(raw);
  if (!joined) return fail(NetError{NetErrorKind::InvalidUrl, fmt::format("invalid URL: {}", error->message)});
  std::string out = joined;
  g_free(joined);
  return out;
}

rt::Awaitable<Result<Response, NetError>> HttpClient::send_async(std::shared_ptr<rt::Runtime> rt,
                                                                 Request request) const {
  // A new local, not an assignment to the parameter: g++ 12 lost such an
  // assignment in a coroutine frame (seen in the ThreadSanitizer tree).
  const std::shared_ptr<rt::Runtime> runtime = rt ? std::move(rt) : rt::global_runtime();
  auto job = [self = *this, request = std::move(request)] { return self.send(request); };
  auto op = runtime->spawn_blocking(std::move(job));
  co_return co_await std::move(op);
}

}  // namespace vorn::net
