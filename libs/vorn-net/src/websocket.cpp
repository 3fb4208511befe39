/*
 * Connects a WebSocket through libsoup on the "vorn-net" thread and passes its events to tasks
 * over channels. connect_websocket gives the sending ends to a WsLink and the receiving ends to a
 * WebSocket::Impl, posts start_connect to the thread and awaits the reply, sent by start_connect
 * on a bad URL and otherwise by on_connected. Once open, the signal handlers queue messages that
 * recv and try_recv take out. close works the other way: it posts the request to the thread, then
 * waits for the event that on_ws_closed fires.
 */
#include "vorn/net/websocket.hpp"

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "message_watch.hpp"
#include "net_thread.hpp"
#include "vorn/runtime/channel.hpp"

namespace vorn::net {

namespace {

// The "vorn-net" side of one connection. Created, used and released on that
// thread only; the task side sees it through the channels.
struct WsLink {
  SoupSession* session = nullptr;
  SoupWebsocketConnection* conn = nullptr;
  std::shared_ptr<detail::MessageWatch> watch;
  SoupMessage* msg = nullptr;
  rt::MpscSender<WsMessage> messages;
  rt::OneshotSender<bool> closed;  // fires once the connection is closed
  bool closed_seen = false;
  std::string last_error;
  std::optional<WsSettings::KeepAlive> keepalive;
  std::uint64_t max_message_bytes = 0;

  ~WsLink() {
    if (watch) watch->detach();
    if (msg) {
      g_signal_handlers_disconnect_by_data(msg, this);
      g_object_unref(msg);
    }
    if (conn) {
      // The handlers carry this link as a raw pointer and libsoup may hold the connection longer,
      // so they go before anything else. The close below therefore queues no Closed message.
      g_signal_handlers_disconnect_by_data(conn, this);
      if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN)
        soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
      g_object_unref(conn);
    }
    detail::release_session(session);
  }
};

void on_ws_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
  auto* link = static_cast<WsLink*>(data);
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
  // A message of exactly the limit passes. With a limit of 1000, one of 1500 bytes becomes a
  // Skipped message with length 1500 and no data, and the connection stays open.
  if (size > link->max_message_bytes) {
    WsMessage skipped{WsMessage::Kind::Skipped, {}, 0};
    skipped.length = size;
    (void)link->messages.try_send(std::move(skipped));
    return;
  }
  WsMessage m;
  m.kind = type == SOUP_WEBSOCKET_DATA_TEXT ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
  m.data.assign(bytes ? bytes : "", size);
  (void)link->messages.try_send(std::move(m));  // unbounded; fails only when the reader is gone
}

// An error does not end the stream for the reader: settle keeps only Closed as final, so receives
// go on until the message from on_ws_closed.
void on_ws_error(SoupWebsocketConnection*, GError* error, gpointer data) {
  auto* link = static_cast<WsLink*>(data);
  link->last_error = error->message;
  (void)link->messages.try_send(WsMessage{WsMessage::Kind::Error, error->message, 0});
}

void on_ws_closed(SoupWebsocketConnection* conn, gpointer data) {
  auto* link = static_cast<WsLink*>(data);
  // The oneshot can fire only once. The Closed message is queued before it fires, so a task woken
  // from close finds that message behind whatever was still unread.
  if (link->closed_seen) return;
  link->closed_seen = true;
  WsMessage m{WsMessage::Kind::Closed, {}, soup_websocket_connection_get_close_code(conn)};
  if (const char* reason = soup_websocket_connection_get_close_data(conn)) m.data = reason;
  (void)link->messages.try_send(std::move(m));
  (void)link->closed.send(true);
}

// Keep-alive on the socket as soon as TCP is up, before TLS and the upgrade.
void on_ws_network_event(SoupMessage*, GSocketClientEvent event, GIOStream* stream, gpointer data) {
  auto* link = static_cast<WsLink*>(data);
  if (event != G_SOCKET_CLIENT_CONNECTED || !link->keepalive || !G_IS_SOCKET_CONNECTION(stream)) return;
  GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
  g_socket_set_keepalive(socket, TRUE);
  const int fd = g_socket_get_fd(socket);
  // The kernel takes both times in seconds. With idle 60, interval 10 and 5 probes, a dead peer on
  // a quiet connection is noticed after about 60 + 5 * 10 = 110 seconds.
  const int idle = static_cast<int>(link->keepalive->idle.count());
  const int interval = static_cast<int>(link->keepalive->interval.count());
  const int probes = link->keepalive->probes;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Releases a link on the "vorn-net" thread.
void drop_link(std::shared_ptr<WsLink> link) {
  // The reference moves into the function, so if it is the last one, ~WsLink runs there and not on
  // the task's thread. An Impl that never connected passes null, which does nothing.
  detail::run_on_net_thread([link = std::move(link)]() mutable { link.reset(); });
}

}  // namespace

struct WebSocket::Impl {
  std::string url;
  std::shared_ptr<WsLink> link;  // touched on "vorn-net" only, except for release
  rt::MpscReceiver<WsMessage> messages;
  rt::OneshotReceiver<bool> closed;
  std::optional<WsMessage> final_close;
  // Set by the first close, because the oneshot gives its value once; a later call returns at
  // once, even if the first is still waiting.
  bool close_awaited = false;
  ~Impl() { drop_link(std::move(link)); }
  // What a receive hands out: a channel that ended without a message is an
  // abnormal close, and the close is kept for every later receive.
  WsMessage settle(std::optional<WsMessage> m) {
    if (!m) m = WsMessage{WsMessage::Kind::Closed, {}, SOUP_WEBSOCKET_CLOSE_ABNORMAL};
    if (m->kind == WsMessage::Kind::Closed) final_close = *m;
    return std::move(*m);
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

const std::string& WebSocket::url() const { return impl_->url; }

rt::Awaitable<WsMessage> WebSocket::recv() {
  if (impl_->final_close) co_return *impl_->final_close;
  auto op = impl_->messages.recv();
  std::optional<WsMessage> m = co_await std::move(op);
  co_return impl_->settle(std::move(m));
}

std::optional<WsMessage> WebSocket::try_recv() {
  if (impl_->final_close) return *impl_->final_close;
  auto got = impl_->messages.try_recv();
  if (got) return impl_->settle(std::move(*got));
  // An ended channel yields a Closed message, so that nullopt means only that nothing has come
  // yet.
  if (got.error() == rt::TryRecvError::Closed) return impl_->settle(std::nullopt);
  return std::nullopt;
}

rt::Awaitable<void> WebSocket::close(std::uint16_t code, std::string reason) {
  if (impl_->close_awaited) co_return;
  impl_->close_awaited = true;
  detail::run_on_net_thread([link = impl_->link, code, reason = std::move(reason)] {
    // On a connection already closed this does nothing, and the wait below ends at once with the
    // value on_ws_closed left.
    if (link->conn && soup_websocket_connection_get_state(link->conn) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(link->conn, code, reason.empty() ? nullptr : reason.c_str());
  });
  auto op = impl_->closed.recv();
  (void)co_await std::move(op);  // an error means the link is gone: closed as well
}

namespace {

struct Connecting {
  std::shared_ptr<WsLink> link;
  std::unique_ptr<WebSocket::Impl> impl;  // the task side, handed over on success
  rt::OneshotSender<Result<WebSocket, NetError>> reply;
};

void on_connected(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Connecting> c(static_cast<Connecting*>(data));
  GError* error = nullptr;
  SoupWebsocketConnection* conn = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
  WsLink& link = *c->link;
  // The limits cover the handshake only, so they stop here whether it succeeded or not.
  link.watch->detach();
  if (!conn) {
    NetError e = link.watch->classify(error);
    const unsigned status = soup_message_get_status(link.msg);
    // Status 0 means no answer came. A 403 reads "WebSocket upgrade refused: 403 Forbidden (...)",
    // while a failure of another kind, such as a timeout, keeps its own text.
    if (e.kind == NetErrorKind::Io && status != 0 && status != SOUP_STATUS_SWITCHING_PROTOCOLS)
      e.text = fmt::format("WebSocket upgrade refused: {} {} ({})", status,
                           soup_message_get_reason_phrase(link.msg) ? soup_message_get_reason_phrase(link.msg) : "",
                           e.text);
    g_error_free(error);
    (void)c->reply.send(fail(std::move(e)));
    return;  // c->link goes with c, on this thread
  }
  link.conn = conn;
  // Room for a message over the limit to be read and skipped whole, so it
  // costs the connection nothing; past twice the limit libsoup ends it.
  soup_websocket_connection_set_max_incoming_payload_size(conn, 2 * link.max_message_bytes);
  // The raw pointer stays valid for the handlers because ~WsLink disconnects them. They are
  // connected before the loop runs again, so no message is missed.
  g_signal_connect(conn, "message", G_CALLBACK(on_ws_message), &link);
  g_signal_connect(conn, "error", G_CALLBACK(on_ws_error), &link);
  g_signal_connect(conn, "closed", G_CALLBACK(on_ws_closed), &link);
  // Set before the reply: from then on another thread may use or destroy the WebSocket.
  c->impl->link = c->link;
  auto sent = c->reply.send(WebSocket(std::move(c->impl)));
  // A task that stopped waiting gets nothing; the socket it would have had
  // is closed with the WebSocket returned here (released on this thread).
  (void)sent;
}

// Starts the handshake on the "vorn-net" thread.
void start_connect(std::unique_ptr<Connecting> c, std::string url, std::optional<tls::TlsConfig> tls,
                   WsSettings settings) {
  WsLink& link = *c->link;
  link.max_message_bytes = settings.max_message_bytes;
  link.session = detail::make_session(tls);
  // libsoup wants an http(s) URI for the upgrade request.
  std::string http_url = url;
  if (http_url.starts_with("ws://")) http_url.replace(0, 2, "http");
  else if (http_url.starts_with("wss://")) http_url.replace(0, 3, "https");
  auto made = detail::new_message("GET", http_url);
  if (!made) {
    (void)c->reply.send(fail(std::move(made).error()));
    return;
  }
  link.msg = *made;
  // Without a TLS config the trust is WebPki. The deadline keeps its default kind, whole_request,
  // so it bounds the handshake as a whole.
  link.watch = std::make_shared<detail::MessageWatch>(
      tls ? std::optional(tls->trust()) : std::optional<tls::ServerTrust>(tls::WebPki{}), settings.connect_limit,
      settings.handshake_deadline);
  link.watch->attach(link.msg);
  link.keepalive = settings.keepalive;
  g_signal_connect(link.msg, "network-event", G_CALLBACK(on_ws_network_event), &link);
  SoupSession* session = link.session;
  SoupMessage* msg = link.msg;
  GCancellable* cancellable = link.watch->cancellable();
  // libsoup calls on_connected once, also after a failure or a cancel, and that call frees the
  // Connecting released here.
  soup_session_websocket_connect_async(session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, cancellable, on_connected,
                                       c.release());
}

}  // namespace

rt::Awaitable<Result<WebSocket, NetError>> connect_websocket(std::string url, std::optional<tls::TlsConfig> tls,
                                                             WsSettings settings) {
  if (!url.starts_with("ws://") && !url.starts_with("wss://"))
    co_return fail(NetError{NetErrorKind::InvalidUrl, "invalid URL: not ws or wss"});
  auto [reply_tx, reply_rx] = rt::oneshot<Result<WebSocket, NetError>>();
  // Unbounded, as the handlers cannot wait for room without holding up the whole network thread; a
  // slow reader costs memory instead.
  auto [msg_tx, msg_rx] = rt::mpsc<WsMessage>(rt::kUnbounded);
  auto [closed_tx, closed_rx] = rt::oneshot<bool>();
  auto c = std::make_unique<Connecting>();
  c->link = std::make_shared<WsLink>();
  c->link->messages = std::move(msg_tx);
  c->link->closed = std::move(closed_tx);
  c->impl = std::make_unique<WebSocket::Impl>();
  c->impl->url = url;
  c->impl->messages = std::move(msg_rx);
  c->impl->closed = std::move(closed_rx);
  c->reply = std::move(reply_tx);
  // std::function needs a copyable callable and Connecting can only be moved, so a shared_ptr
  // carries it across and its contents are moved into a fresh unique_ptr there.
  auto start = [c = std::shared_ptr<Connecting>(c.release()), url, tls = std::move(tls), settings]() mutable {
    start_connect(std::unique_ptr<Connecting>(new Connecting(std::move(*c))), url, std::move(tls), settings);
  };
  detail::run_on_net_thread(std::move(start));
  auto op = reply_rx.recv();
  auto r = co_await std::move(op);
  // An empty r means the reply sender went away unused; otherwise it holds the attempt's own
  // result, success or error.
  if (!r) co_return fail(NetError{NetErrorKind::Io, "the network thread dropped the connection attempt"});
  co_return std::move(*r);
}

}  // namespace vorn::net
