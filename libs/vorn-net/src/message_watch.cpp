/*
 * Holds one libsoup message to its connect limit, deadline and server trust, and turns whatever
 * ended it into a NetError; it also makes the sessions and messages used for that. After attach,
 * timers and signal handlers follow the exchange, and when a limit passes or the server's TLS is
 * refused they record a reason and cancel the shared cancellable. The sending thread wakes with a
 * plain cancellation error and calls classify, which reads the recorded reason back. The lock m_
 * guards the timers, the detached flag and the refusal text, because timers and the sender touch
 * them from different threads. Detach must come before the message or the watch goes away.
 */
#include "message_watch.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <span>

#include "net_thread.hpp"

namespace vorn::net::detail {

namespace {

// The steady clock keeps a change of the wall clock from shortening or stretching a quiet period.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long long millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// What glib-networking's flags mean, for a WebPki refusal.
std::string flags_text(GTlsCertificateFlags f) {
  // Joins the words of the bits that are set: UNKNOWN_CA with EXPIRED gives "server certificate
  // refused: unknown issuer, expired".
  std::string out;
  auto add = [&](GTlsCertificateFlags bit, const char* word) {
    if (!(f & bit)) return;
    if (!out.empty()) out += ", ";
    out += word;
  };
  add(G_TLS_CERTIFICATE_UNKNOWN_CA, "unknown issuer");
  add(G_TLS_CERTIFICATE_BAD_IDENTITY, "name mismatch");
  add(G_TLS_CERTIFICATE_NOT_ACTIVATED, "not yet valid");
  add(G_TLS_CERTIFICATE_EXPIRED, "expired");
  add(G_TLS_CERTIFICATE_REVOKED, "revoked");
  add(G_TLS_CERTIFICATE_INSECURE, "insecure algorithm");
  // A flag without a word above, such as G_TLS_CERTIFICATE_GENERIC_ERROR, still has to give a
  // readable reason.
  if (out.empty()) out = "not trusted";
  return "server certificate refused: " + out;
}

std::string tls_version_name(GTlsProtocolVersion v) {
  switch (v) {
    case G_TLS_PROTOCOL_VERSION_SSL_3_0: return "SSL 3.0";
    case G_TLS_PROTOCOL_VERSION_TLS_1_0: return "TLS 1.0";
    case G_TLS_PROTOCOL_VERSION_TLS_1_1: return "TLS 1.1";
    default: return "an unknown version";
  }
}

}  // namespace

SoupSession* make_session(const std::optional<tls::TlsConfig>& tls) {
  // libsoup 3.2 reads SOUP_FORCE_HTTP1 when it sets up a connection's ALPN
  // offer and has no other switch; set it once, before our first session,
  // unless someone set it already (see http.hpp: process-wide).
  static std::once_flag http1;
  std::call_once(http1, [] { ::setenv("SOUP_FORCE_HTTP1", "1", 0); });
  SoupSession* session = nullptr;
  const tls::TlsConfig config = tls ? *tls : tls::build_client_config(tls::WebPki{});
  // The wait is needed because the lambda uses `session` and `config` of this frame by reference.
  // The session keeps its own reference to the database, so `config` may go when this returns.
  run_on_net_thread_and_wait([&] {
    session = soup_session_new();
    soup_session_set_tls_database(session, reinterpret_cast<GTlsDatabase*>(config.database()));
  });
  return session;
}

// On success the caller owns the returned reference and must unref it.
Result<SoupMessage*, NetError> new_message(const std::string& method, const std::string& url) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS), &error);
  if (!uri) {
    NetError e{NetErrorKind::InvalidUrl, fmt::format("invalid URL: {}", error->message)};
    g_error_free(error);
    return fail(std::move(e));
  }
  // g_uri_parse refuses relative references, so the scheme is not null here. `host` points into
  // `uri` and must not be used after the unref below.
  const std::string scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  SoupMessage* msg = nullptr;
  if ((scheme == "http" || scheme == "https") && host && *host) msg = soup_message_new_from_uri(method.c_str(), uri);
  g_uri_unref(uri);
  if (!msg) return fail(NetError{NetErrorKind::InvalidUrl, "invalid URL: not an http(s) URL with a host"});
  return msg;
}

// Null is accepted, for an owner whose session was not created. The pointer is captured by value,
// so the task does not depend on its owner; outstanding requests are aborted before the reference
// is dropped.
void release_session(SoupSession* session) {
  if (!session) return;
  run_on_net_thread([session] {
    soup_session_abort(session);
    g_object_unref(session);
  });
}

MessageWatch::MessageWatch(std::optional<tls::ServerTrust> trust, Duration connect_limit, Duration deadline,
                           DeadlineKind deadline_kind)
    : trust_(std::move(trust)),
      connect_limit_(connect_limit),
      deadline_(deadline),
      deadline_kind_(deadline_kind),
      cancellable_(g_cancellable_new()),
      last_bytes_ns_(steady_ns()) {}

MessageWatch::~MessageWatch() {
  detach();
  g_object_unref(cancellable_);
}

// The watch must already be held by a shared_ptr: otherwise weak_from_this is empty and neither
// timer would stop anything. The signal handlers get a raw `this`, which is why detach has to
// disconnect them.
void MessageWatch::attach(SoupMessage* msg) {
  msg_ = msg;
  g_object_ref(msg_);
  g_signal_connect(msg, "network-event", G_CALLBACK(on_network_event), this);
  g_signal_connect(msg, "accept-certificate", G_CALLBACK(on_accept_certificate), this);
  g_signal_connect(msg, "wrote-headers", G_CALLBACK(on_wrote_headers), this);
  // The timers hold the watch weakly: a watch that is gone has nothing to stop.
  std::weak_ptr<MessageWatch> weak = weak_from_this();
  std::lock_guard lock(m_);
  connect_timer_ = net_timer(connect_limit_, [weak] {
    // The connected_ check covers a timer that was already firing when mark_connected dropped it.
    if (auto self = weak.lock(); self && !self->connected_) self->stop(Reason::ConnectLimit);
  });
  last_bytes_ns_ = steady_ns();
  arm_deadline(deadline_);
}

// Call with m_ held.
void MessageWatch::arm_deadline(Duration delay) {
  drop_timer(deadline_timer_);
  std::weak_ptr<MessageWatch> weak = weak_from_this();
  deadline_timer_ = net_timer(delay, [weak] {
    if (auto self = weak.lock()) self->on_deadline();
  });
}

// Bytes do not move the timer; it checks on firing how long it has been quiet. With a 5 s limit
// and the last bytes at 3 s, it fires at 5 s, sees 2 s of quiet and arms itself for 3 s more, so
// the stop comes at 8 s if nothing else arrives.
void MessageWatch::on_deadline() {
  if (deadline_kind_ == DeadlineKind::between_bytes) {
    const auto quiet = std::chrono::nanoseconds(steady_ns() - last_bytes_ns_.load());
    if (quiet < deadline_) {
      std::lock_guard lock(m_);
      // Without the detached_ check, a callback running alongside detach could arm a new timer
      // after detach had dropped them.
      if (!detached_) arm_deadline(deadline_ - std::chrono::duration_cast<Duration>(quiet));
      return;
    }
  }
  stop(Reason::Deadline);
}

void MessageWatch::note_bytes() { last_bytes_ns_ = steady_ns(); }

// May be called again, as the destructor does after a sender's own call: msg_ is null by then and
// the signal part is skipped.
void MessageWatch::detach() {
  {
    std::lock_guard lock(m_);
    detached_ = true;
    drop_timer(connect_timer_);
    drop_timer(deadline_timer_);
  }
  if (msg_) {
    g_signal_handlers_disconnect_by_data(msg_, this);
    g_object_unref(msg_);
    msg_ = nullptr;
  }
}

void MessageWatch::mark_connected() {
  connected_ = true;
  std::lock_guard lock(m_);
  drop_timer(connect_timer_);
}

// The first reason wins, so a deadline passing after the connect limit does not change the report.
// It is stored before the cancel because the woken sender may call classify at once.
void MessageWatch::stop(Reason why) {
  int none = static_cast<int>(Reason::None);
  reason_.compare_exchange_strong(none, static_cast<int>(why));
  g_cancellable_cancel(cancellable_);
}

void MessageWatch::on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream* stream, gpointer data) {
  auto* self = static_cast<MessageWatch*>(data);
  // The connect limit ends with the TCP connection; the TLS handshake counts against the deadline.
  if (event == G_SOCKET_CLIENT_CONNECTED) {
    self->mark_connected();
  } else if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING) {
    // Setting up the TLS session is our own work, and on a busy machine it
    // can take longer than a short between-bytes limit: the wait for the
    // server starts with our first handshake message.
    self->note_bytes();
  } else if (event == G_SOCKET_CLIENT_TLS_HANDSHAKED && G_IS_TLS_CONNECTION(stream)) {
    self->note_bytes();  // the server's side of the handshake arrived
    GTlsConnection* conn = G_TLS_CONNECTION(stream);
    const GTlsProtocolVersion v = g_tls_connection_get_protocol_version(conn);
    std::string refusal;
    if (!tls::tls_version_acceptable(v)) {
      refusal = "server negotiated " + tls_version_name(v) + "; TLS 1.2 or 1.3 is required";
    } else {
      refusal = self->recheck_peer(conn);
    }
    if (!refusal.empty()) {
      {
        // The text has to be in place before stop wakes the sender, since classify returns it as
        // the error.
        std::lock_guard lock(self->m_);
        self->tls_text_ = std::move(refusal);
      }
      self->stop(Reason::TlsRefused);
    }
  }
}

// Returns an empty string when the peer is accepted, else the refusal text. Trust other than
// WebPki is checked on the certificate's DER bytes; WebPki, or no trust given, goes through the
// connection's database with the server's identity.
std::string MessageWatch::recheck_peer(GTlsConnection* conn) const {
  // A resumed session (a ticket any earlier connection to this address and
  // port left in glib-networking's process-wide cache) skips the chain
  // check, so the certificate the session stands for is checked here
  // against this watch's own trust, before any request is written on it.
  GTlsCertificate* peer = g_tls_connection_get_peer_certificate(conn);
  if (!peer) return "server presented no certificate";
  if (trust_ && !std::holds_alternative<tls::WebPki>(*trust_)) {
    GByteArray* der = nullptr;
    // g_object_get hands over a reference to the byte array, hence the unref after the check.
    g_object_get(peer, "certificate", &der, nullptr);
    if (!der) return "server certificate refused";
    auto r = tls::check_end_entity(*trust_, std::span<const std::uint8_t>(der->data, der->len));
    g_byte_array_unref(der);
    return r ? std::string() : r.error();
  }
  GTlsDatabase* db = g_tls_connection_get_database(conn);
  if (!db) return "server certificate refused";
  GSocketConnectable* identity =
      G_IS_TLS_CLIENT_CONNECTION(conn) ? g_tls_client_connection_get_server_identity(G_TLS_CLIENT_CONNECTION(conn))
                                       : nullptr;
  GError* error = nullptr;
  const GTlsCertificateFlags flags = g_tls_database_verify_chain(
      db, peer, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity, nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr,
      &error);
  // An error means the verification could not be carried out, which refuses the server just as a
  // set flag does.
  if (error) {
    std::string text = std::string("server certificate refused: ") + error->message;
    g_error_free(error);
    return text;
  }
  return flags == 0 ? std::string() : flags_text(flags);
}

gboolean MessageWatch::on_accept_certificate(SoupMessage*, GTlsCertificate* cert, GTlsCertificateFlags errors,
                                             gpointer data) {
  // The decision was made in the certificate database (verify_chain); this
  // only recovers its reason. Never accepts.
  auto* self = static_cast<MessageWatch*>(data);
  std::string text;
  if (self->trust_ && !std::holds_alternative<tls::WebPki>(*self->trust_)) {
    GByteArray* der = nullptr;
    g_object_get(cert, "certificate", &der, nullptr);
    if (der) {
      auto r = tls::check_end_entity(*self->trust_, std::span<const std::uint8_t>(der->data, der->len));
      g_byte_array_unref(der);
      // The database has refused already, so a pass here does not overturn it and merely leaves
      // the general text.
      text = r ? "server certificate refused" : r.error();
    }
  } else {
    text = flags_text(errors);
  }
  std::lock_guard lock(self->m_);
  self->tls_text_ = std::move(text);
  // No stop is needed: returning FALSE fails the handshake, and classify recognises the case by
  // the stored text while the reason is still None.
  return FALSE;
}

void MessageWatch::on_wrote_headers(SoupMessage*, gpointer data) {
  // A request on a pooled connection gets no network events: writing it
  // proves the connection is up.
  auto* self = static_cast<MessageWatch*>(data);
  self->mark_connected();
  // From here on the wait is for the server's answer.
  self->note_bytes();
}

// The order matters. Stops made by the watch reach the sender as G_IO_ERROR_CANCELLED, so the
// recorded reason is looked at before the error itself.
NetError MessageWatch::classify(const GError* error) const {
  const auto why = static_cast<Reason>(reason_.load());
  std::string tls_text;
  {
    std::lock_guard lock(m_);
    tls_text = tls_text_;
  }
  if (why == Reason::ConnectLimit)
    return {NetErrorKind::ConnectTimeout, fmt::format("connect timed out after {} ms", millis(connect_limit_))};
  if (why == Reason::Deadline && deadline_kind_ == DeadlineKind::between_bytes)
    return {NetErrorKind::Timeout, fmt::format("no data received for {} ms", millis(deadline_))};
  if (why == Reason::Deadline)
    return {NetErrorKind::Timeout, fmt::format("request timed out after {} ms", millis(deadline_))};
  if (why == Reason::TlsRefused || !tls_text.empty()) return {NetErrorKind::Tls, tls_text};
  const std::string text = error ? error->message : "unknown failure";
  if (!error) return {NetErrorKind::Io, text};
  if (error->domain == G_TLS_ERROR) return {NetErrorKind::Tls, text};
  // With no reason recorded, the cancel came from outside the watch, such as the caller's switch.
  // This must precede the next test, because a cancellation before the connection is up is a
  // G_IO_ERROR too.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return {NetErrorKind::Cancelled, text};
  // The same error domain is split by connected_: a refused connection becomes Connect, a reset in
  // the middle of a body becomes Io.
  if (error->domain == G_RESOLVER_ERROR || (!connected_ && error->domain == G_IO_ERROR))
    return {NetErrorKind::Connect, text};
  return {NetErrorKind::Io, text};
}

}  // namespace vorn::net::detail
