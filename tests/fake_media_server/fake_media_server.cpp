/*
 * Runs an HTTP or HTTPS server with a WebSocket event stream on its own thread, driven by a GLib
 * main loop. Accepted connections, under TLS first peeked at and shaken hands with, go to libsoup,
 * which calls back with requests. A request is logged, may be answered by an armed fault, and
 * otherwise gets an answer built from the state the test has set. That state is shared under a
 * mutex, while sockets and timers belong to the server thread, reached through on_server. Stopping
 * quits the loop, tears down on that thread, joins it and then frees the context.
 */
#include "fake_media_server.hpp"

#include <arpa/inet.h>
#include <libsoup/soup.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "client_hello.hpp"

namespace vorn::fake_media_server {

// This and the factories below set just the fields their kind uses; the others, times among them,
// keep the defaults of Fault.
Fault Fault::respond(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  Fault f;
  f.kind = Kind::kRespond;
  f.status = status;
  f.body = std::move(body);
  f.headers = std::move(headers);
  return f;
}

// The body goes out one byte per interval, so 100 bytes at 10 ms take about a second.
Fault Fault::trickle(std::string body, std::chrono::milliseconds interval) {
  Fault f;
  f.kind = Kind::kTrickle;
  f.body = std::move(body);
  f.interval = interval;
  return f;
}

// The request is paused and nothing here resumes it; it ends when the client gives up or the
// server stops.
Fault Fault::hang() {
  Fault f;
  f.kind = Kind::kHang;
  return f;
}

Fault Fault::endless(std::string chunk) {
  Fault f;
  f.kind = Kind::kEndless;
  // An empty chunk would keep the loop in endless(), which repeats it up to 64 KiB, from ending.
  f.body = chunk.empty() ? std::string("[") : std::move(chunk);
  return f;
}

// The client sees its connection close without a status line.
Fault Fault::drop() {
  Fault f;
  f.kind = Kind::kDrop;
  return f;
}

namespace {

using nlohmann::ordered_json;

// Registered twice in listen(): the plain handler logs the request and may refuse it, the
// WebSocket handler takes over once the upgrade is done.
constexpr const char* kEventsPath = "/api/ws/events";
// How long the server waits for a TLS client's first message before it
// starts the handshake without having read it. A client connects first and
// then sets up its TLS side (the backend, the system's trust store) before it
// writes its hello, which on a loaded machine under a sanitizer takes
// seconds; the wait ends as soon as the hello is complete, is not TLS or the
// client closes, so only a client that never sends waits it out (and its
// handshake would wait for the hello in any case).
constexpr std::chrono::seconds kHelloLimit{60};
constexpr std::chrono::milliseconds kHelloPoll{5};

bool is_loopback_address(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string address_text(GSocketAddress* address) {
  if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address)) return {};
  auto* inet = G_INET_SOCKET_ADDRESS(address);
  gchar* ip = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
  std::string out = std::string(ip) + ":" + std::to_string(g_inet_socket_address_get_port(inet));
  g_free(ip);
  return out;
}

// The value of `name` in a query ("a=1&q=x"), decoded; nothing when absent.
std::optional<std::string> query_value(const std::string& query, const std::string& name) {
  if (query.empty()) return std::nullopt;
  // A query that cannot be parsed gives null and counts as the value being absent. Without the
  // form flag a "+" stays a plus sign; percent escapes are decoded.
  GHashTable* params = g_uri_parse_params(query.c_str(), -1, "&", G_URI_PARAMS_NONE, nullptr);
  if (params == nullptr) return std::nullopt;
  std::optional<std::string> out;
  // Copied into the string before the table, which owns the value, is released.
  if (auto* v = static_cast<const char*>(g_hash_table_lookup(params, name.c_str()))) out = v;
  g_hash_table_unref(params);
  return out;
}

// Folds ASCII letters only and ignores the locale; bytes of UTF-8 sequences pass unchanged.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
  return s;
}

std::string library_json(const std::vector<Library>& libraries) {
  // Starts as an array so that an empty list is written as "[]"; a default value would be written
  // as "null".
  ordered_json out = ordered_json::array();
  for (const auto& l : libraries) {
    ordered_json o;
    o["id"] = l.id;
    o["name"] = l.name;
    o["path"] = l.path;
    o["item_count"] = l.item_count;
    o["last_scanned"] = l.last_scanned ? ordered_json(*l.last_scanned) : ordered_json(nullptr);
    out.push_back(std::move(o));
  }
  return out.dump();
}

// An item without a stream URL points back at this server's own manifest route: id "m1" gives
// "/api/dash/m1/manifest.mpd".
std::string stream_url_of(const MediaItem& m) {
  return m.stream_url.empty() ? "/api/dash/" + m.id + "/manifest.mpd" : m.stream_url;
}

std::string media_json(const std::vector<const MediaItem*>& media) {
  std::string out = "[";
  for (const MediaItem* m : media) {
    ordered_json o;
    o["id"] = m->id;
    o["libraryId"] = m->library_id;
    o["title"] = m->title;
    o["fileName"] = m->file_name;
    o["fileSize"] = m->file_size;
    o["addedAt"] = m->added_at;
    o["fileModified"] = m->file_modified;
    o["streamUrl"] = stream_url_of(*m);
    o["mediaType"] = m->media_type ? ordered_json(*m->media_type) : ordered_json(nullptr);
    std::string text = o.dump();
    // extra_json is spliced in before the closing brace, so it must be bare members without braces
    // or a leading comma, such as "year":1999 with its quotes. It is not parsed here: a mistake in
    // it makes the whole answer invalid JSON.
    if (!m->extra_json.empty()) text.insert(text.size() - 1, "," + m->extra_json);
    // A length above 1 means an item already follows the opening bracket.
    if (out.size() > 1) out += ",";
    out += text;
  }
  return out + "]";
}

}  // namespace

// Holds the server's state in two groups: what the server thread alone uses while it runs, and
// what mu guards for use from any thread. Code on the server thread needs mu just for the second
// group.
struct FakeMediaServer::Impl {
  Options options;
  std::string address;
  std::uint16_t port = 0;
  std::string pin;

  // Owned by the server thread; touched only there (and before it starts /
  // after it ended).
  GMainContext* context = nullptr;
  // Set before the thread starts and cleared after it is joined; null tells on_server and stop()
  // that there is no loop to reach.
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  GSocketService* service = nullptr;
  GTlsCertificate* certificate = nullptr;
  std::vector<GIOStream*> streams;                 // every accepted connection, for the stop
  std::map<std::string, std::uint64_t> by_remote;  // remote "ip:port" -> connection number
  // Also counts connections that fail before or during the TLS handshake, so a number is not
  // reused.
  std::uint64_t connections = 0;
  std::vector<SoupWebsocketConnection*> sockets;   // open event streams
  std::set<GSource*> timers;                       // trickles and hello polls still running
  std::thread thread;
  std::thread::id thread_id;
  bool stopping = false;  // set by shut_down, on the server thread

  // Guarded by mu.
  mutable std::mutex mu;
  // Notified after a request, a handshake, a pairing attempt, an opened event stream and the stop;
  // waiters check their own condition again.
  std::condition_variable changed;
  bool stopped = false;
  Info info;
  std::string pairing_code = "482913";
  std::string pairing_token = "fake-session-token";
  std::string pairing_pin;
  // Empty lets all requests through. A successful pairing sets it as well, not just require_token.
  std::optional<std::string> required_token;
  std::vector<Library> libraries;
  std::vector<MediaItem> media;
  // A fault is shared with the answers playing it, never copied: its body
  // may be tens of MiB.
  struct ArmedFault {
    std::shared_ptr<const Fault> fault;
    std::optional<unsigned> left;  // requests it still applies to; empty: all
  };
  std::map<std::string, ArmedFault> faults;
  EventStreamMode stream_mode = EventStreamMode::kAccept;
  std::vector<std::string> greeting;
  // A running total: closed streams do not lower it and clear_logs leaves it alone.
  std::size_t streams_opened = 0;
  std::vector<Request> requests;
  std::vector<Handshake> handshakes;
  std::vector<std::pair<std::string, std::string>> pairings;
  std::function<void(const Request&)> observer;

  // --- running on the server's thread ---------------------------------

  // The calls of on_server pass through it (see there).
  static std::mutex& call_handoff() {
    static std::mutex m;
    return m;
  }
  // Runs `job` on the server's thread and waits for it; at once when
  // called there. False when the server is no longer running.
  bool on_server(std::function<void()> job) {
    // A job queued from the server's own thread would wait for a loop that cannot turn until the
    // wait ends.
    if (std::this_thread::get_id() == thread_id) {
      job();
      return true;
    }
    {
      // mu is released before the wait below, since the server thread's handlers take it and could
      // otherwise not get as far as the job.
      std::lock_guard lock(mu);
      if (stopped || loop == nullptr) return false;
    }
    struct Call {
      std::function<void()> job;
      std::promise<void> done;
    };
    // On the heap because the source owns the call and deletes it after the job, possibly before
    // this thread runs again. The future is therefore taken before the call is handed over.
    auto* call = new Call{std::move(job), {}};
    auto finished = call->done.get_future();
    // GLib's own hand-over is invisible to ThreadSanitizer (GLib is not
    // instrumented): passing the call through this mutex as well shows it
    // that the job was written before the server thread reads it.
    { std::lock_guard handed(call_handoff()); }
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* c = static_cast<Call*>(p);
          { std::lock_guard taken(call_handoff()); }
          c->job();
          c->done.set_value();
          return G_SOURCE_REMOVE;
        },
        call, [](gpointer p) { delete static_cast<Call*>(p); });
    // Waiting here is what lets callers capture their locals by reference in the job.
    finished.wait();
    return true;
  }

  // The set keeps the reference from creation and the context holds another, so the returned
  // pointer is borrowed. data is released through destroy when the source ends, whether by its
  // callback or by shut_down.
  GSource* add_timer(std::chrono::milliseconds every, GSourceFunc fn, gpointer data, GDestroyNotify destroy) {
    GSource* s = g_timeout_source_new(static_cast<guint>(every.count()));
    g_source_set_callback(s, fn, data, destroy);
    g_source_attach(s, context);
    timers.insert(s);
    return s;
  }
  void forget_timer(GSource* s) {
    // The erase count makes sure that the set's reference is given up once, even if the source was
    // already forgotten.
    if (timers.erase(s) > 0) g_source_unref(s);
  }

  // The body of the server thread. It reports success or the exception of listen() through
  // started, then runs the loop until stop() quits it and tears down on this same thread.
  void run(std::promise<void>& started) {
    thread_id = std::this_thread::get_id();
    // Asynchronous GLib work started on this thread, such as the TLS handshake, completes on the
    // thread-default context; it has to be the one the loop runs.
    g_main_context_push_thread_default(context);
    try {
      listen();
    } catch (...) {
      g_main_context_pop_thread_default(context);
      started.set_exception(std::current_exception());
      return;
    }
    // By now port and pin are final, so the constructor can read them. started is a local of the
    // constructor, which may return from here on, so it must not be touched again.
    started.set_value();
    g_main_loop_run(loop);
    shut_down();
    g_main_context_pop_thread_default(context);
  }

  // Sets up the certificate, the handlers and the listening socket. Failures are thrown as
  // runtime_error and reach the constructor's caller through run().
  void listen() {
    if (options.tls) {
      // GLib reads the certificate and its private key from one PEM text.
      const std::string pem = options.tls->first + options.tls->second;
      GError* error = nullptr;
      certificate = g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &error);
      if (certificate == nullptr) {
        std::string why = error->message;
        g_error_free(error);
        throw std::runtime_error("fake media server: certificate: " + why);
      }
      GByteArray* der = nullptr;
      g_object_get(certificate, "certificate", &der, nullptr);
      // The pin is the SHA-256 of the certificate's DER bytes as 64 lower-case hex digits; without
      // TLS it stays empty.
      gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, der->data, der->len);
      pin = digest;
      g_free(digest);
      g_byte_array_unref(der);
    }
    server = soup_server_new("server-header", "fake-media-server", nullptr);
    // A null path makes this the handler for paths that have none of their own.
    soup_server_add_handler(server, nullptr, &Impl::on_http, this, nullptr);
    soup_server_add_handler(server, kEventsPath, &Impl::on_events_http, this, nullptr);
    soup_server_add_websocket_handler(server, kEventsPath, nullptr, nullptr, &Impl::on_events_open, this, nullptr);

    service = g_socket_service_new();
    GInetAddress* ip = g_inet_address_new_from_string(address.c_str());
    if (ip == nullptr) throw std::runtime_error("fake media server: not an address: " + address);
    GSocketAddress* wanted = g_inet_socket_address_new(ip, options.port);
    g_object_unref(ip);
    GSocketAddress* effective = nullptr;
    GError* error = nullptr;
    const gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service), wanted, G_SOCKET_TYPE_STREAM,
                                                      G_SOCKET_PROTOCOL_TCP, nullptr, &effective, &error);
    g_object_unref(wanted);
    if (!ok) {
      std::string why = error->message;
      g_error_free(error);
      throw std::runtime_error("fake media server: cannot listen on " + address + ": " + why);
    }
    // With port 0 in the options the system picks a free port, so the real one has to be read
    // back.
    port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
    g_object_unref(effective);
    keep_connections_alive();
    g_signal_connect(service, "incoming", G_CALLBACK(&Impl::on_incoming), this);
    g_socket_service_start(service);
  }

  // libsoup keeps a connection open for the next request only while the
  // server has a listener of its own. Connections come in through `service`
  // (so the TLS client's first message can be read before the handshake),
  // so the server also listens, unused, on a free port of the same address.
  void keep_connections_alive() {
    // listen() has already parsed this same address, so the result is not null here.
    GInetAddress* ip = g_inet_address_new_from_string(address.c_str());
    GSocketAddress* spare = g_inet_socket_address_new(ip, 0);
    g_object_unref(ip);
    GError* error = nullptr;
    const gboolean ok = soup_server_listen(server, spare, SoupServerListenOptions(0), &error);
    g_object_unref(spare);
    if (!ok) {
      std::string why = error->message;
      g_error_free(error);
      throw std::runtime_error("fake media server: cannot listen on " + address + ": " + why);
    }
  }

  void shut_down() {
    // Handshakes still running finish during the closes below; they must not
    // hand their stream to the server being torn down.
    stopping = true;
    // The list is emptied before the streams close: on_events_closed then finds nothing and does
    // not release a socket a second time.
    for (auto* ws : sockets) g_object_unref(ws);
    sockets.clear();
    for (GSource* s : timers) {
      // Destroying the source runs its destroy function, which frees the trickle or the waiting
      // connection behind it.
      g_source_destroy(s);
      g_source_unref(s);
    }
    timers.clear();
    g_socket_service_stop(service);
    g_socket_listener_close(G_SOCKET_LISTENER(service));
    for (GIOStream* s : streams) {
      // Ends hung, trickled and endless answers as well, so their clients see the connection close
      // instead of waiting on.
      g_io_stream_close(s, nullptr, nullptr);
      g_object_unref(s);
    }
    streams.clear();
    soup_server_disconnect(server);
    g_clear_object(&server);
    g_clear_object(&service);
    g_clear_object(&certificate);
    // Let what the closes queued run before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
  }

  // --- connections -----------------------------------------------------

  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self) {
    static_cast<Impl*>(self)->accept(connection);
    return TRUE;
  }

  // Numbers the connection from 1 and keeps a reference to its stream until shut_down, even if the
  // client closes earlier. Under TLS the stream is the TLS one.
  std::uint64_t note_connection(GSocketConnection* connection, GIOStream* stream) {
    GSocketAddress* remote = g_socket_connection_get_remote_address(connection, nullptr);
    const std::uint64_t number = ++connections;
    // A remote port used again by a later connection overwrites the old entry, so a lookup finds
    // the newest connection.
    by_remote[address_text(remote)] = number;
    if (remote != nullptr) g_object_unref(remote);
    streams.push_back(G_IO_STREAM(g_object_ref(stream)));
    return number;
  }

  void hand_to_soup(GSocketConnection* connection, GIOStream* stream) {
    if (stopping) {
      g_io_stream_close(stream, nullptr, nullptr);
      return;
    }
    GSocketAddress* local = g_socket_connection_get_local_address(connection, nullptr);
    GSocketAddress* remote = g_socket_connection_get_remote_address(connection, nullptr);
    soup_server_accept_iostream(server, stream, local, remote, nullptr);
    if (local != nullptr) g_object_unref(local);
    if (remote != nullptr) g_object_unref(remote);
  }

  // Plain connections go straight to libsoup. TLS ones wait on a timer until their first message
  // can be read, then go through handshake().
  void accept(GSocketConnection* connection) {
    if (!certificate) {
      note_connection(connection, G_IO_STREAM(connection));
      hand_to_soup(connection, G_IO_STREAM(connection));
      return;
    }
    // TLS: read what the client asks for before the handshake consumes it.
    struct Pending {
      Impl* self;
      GSocketConnection* connection;
      std::chrono::steady_clock::time_point until;
      GSource* timer = nullptr;
    };
    // The service drops its reference once the signal handler returns, so the wait needs one of
    // its own.
    auto* pending = new Pending{this, G_SOCKET_CONNECTION(g_object_ref(connection)),
                                std::chrono::steady_clock::now() + kHelloLimit};
    // The timer runs on this same thread, so the field is set before the callback can read it.
    pending->timer = add_timer(
        kHelloPoll,
        [](gpointer p) -> gboolean {
          auto* pend = static_cast<Pending*>(p);
          std::array<std::uint8_t, 16384> buf{};
          const int fd = g_socket_get_fd(g_socket_connection_get_socket(pend->connection));
          // Peeking leaves the bytes in the socket for the TLS handshake, and not waiting keeps
          // the loop free for other connections. The next poll sees the same bytes again plus what
          // has arrived since, so the parser starts afresh.
          const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
          ClientHello hello;
          HelloRead read = HelloRead::kNeedMore;
          if (n > 0) read = read_client_hello({buf.data(), static_cast<std::size_t>(n)}, hello);
          // Zero bytes mean that the client closed its side. An error counts as closed too, except
          // the two that say nothing has arrived yet.
          const bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
          // The wait ends on a close, a complete hello, bytes that are not TLS or the time limit.
          // All but the close go on to the real handshake, whose outcome is then logged.
          if (!closed && read == HelloRead::kNeedMore && std::chrono::steady_clock::now() < pend->until) {
            return G_SOURCE_CONTINUE;
          }
          pend->self->handshake(pend->connection, hello, closed);
          // The context still holds the source while it is dispatched. Returning G_SOURCE_REMOVE
          // then runs the destroy function, which frees pend, so this is its last use.
          pend->self->forget_timer(pend->timer);
          return G_SOURCE_REMOVE;
        },
        pending,
        [](gpointer p) {
          auto* pend = static_cast<Pending*>(p);
          g_object_unref(pend->connection);
          delete pend;
        });
  }

  void log_handshake(Handshake h) {
    {
      std::lock_guard lock(mu);
      handshakes.push_back(std::move(h));
    }
    changed.notify_all();
  }

  // Leaves one record for the connection on every path: closed early, no TLS object, failed or
  // completed.
  void handshake(GSocketConnection* connection, const ClientHello& hello, bool closed) {
    Handshake h;
    h.sni = hello.server_name;
    h.offered_alpn = hello.alpn;
    if (closed) {
      // This connection does not reach note_connection, so it takes its number here.
      h.connection = ++connections;
      h.error = "closed before the handshake";
      log_handshake(std::move(h));
      return;
    }
    GError* error = nullptr;
    GIOStream* tls = g_tls_server_connection_new(G_IO_STREAM(connection), certificate, &error);
    if (tls == nullptr) {
      h.connection = ++connections;
      h.error = error->message;
      g_error_free(error);
      log_handshake(std::move(h));
      return;
    }
    std::vector<const char*> protocols;
    for (const auto& p : options.alpn) protocols.push_back(p.c_str());
    // GLib expects the list to end with a null pointer.
    protocols.push_back(nullptr);
    // With no protocols configured nothing is advertised, and the connection goes on without ALPN.
    if (!options.alpn.empty()) g_tls_connection_set_advertised_protocols(G_TLS_CONNECTION(tls), protocols.data());
    h.connection = note_connection(connection, tls);
    struct Shake {
      Impl* self;
      GSocketConnection* connection;
      GIOStream* tls;
      Handshake record;
    };
    // Owns the TLS stream and a reference to the socket until the callback, which releases both
    // after success and failure alike.
    auto* shake = new Shake{this, G_SOCKET_CONNECTION(g_object_ref(connection)), tls, std::move(h)};
    g_tls_connection_handshake_async(
        G_TLS_CONNECTION(tls), G_PRIORITY_DEFAULT, nullptr,
        [](GObject*, GAsyncResult* result, gpointer p) {
          auto* s = static_cast<Shake*>(p);
          GError* err = nullptr;
          auto* conn = G_TLS_CONNECTION(s->tls);
          if (g_tls_connection_handshake_finish(conn, result, &err)) {
            s->record.ok = true;
            // Null when no protocol was agreed; the record's field then keeps its default.
            if (const char* agreed = g_tls_connection_get_negotiated_protocol(conn)) s->record.alpn = agreed;
            switch (g_tls_connection_get_protocol_version(conn)) {
              case G_TLS_PROTOCOL_VERSION_TLS_1_2: s->record.tls_version = "TLS 1.2"; break;
              case G_TLS_PROTOCOL_VERSION_TLS_1_3: s->record.tls_version = "TLS 1.3"; break;
              default: s->record.tls_version = "other"; break;
            }
            // Logged before libsoup gets the stream, so a handshake is in the log before the first
            // request that uses it.
            s->self->log_handshake(s->record);
            s->self->hand_to_soup(s->connection, s->tls);
          } else {
            s->record.error = err != nullptr ? err->message : "handshake failed";
            g_clear_error(&err);
            s->self->log_handshake(s->record);
            g_io_stream_close(s->tls, nullptr, nullptr);
          }
          g_object_unref(s->tls);
          g_object_unref(s->connection);
          delete s;
        },
        shake);
  }

  // --- requests --------------------------------------------------------

  Request describe(SoupServerMessage* msg) {
    Request r;
    r.method = soup_server_message_get_method(msg);
    GUri* uri = soup_server_message_get_uri(msg);
    r.path = g_uri_get_path(uri);
    if (const char* q = g_uri_get_query(uri)) r.query = q;
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, soup_server_message_get_request_headers(msg));
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) {
      // Repeated headers are kept in the order received; for Authorization the last one wins.
      r.headers.emplace_back(name, value);
      if (g_ascii_strcasecmp(name, "Authorization") == 0) r.authorization = value;
    }
    GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    // Assigned with its size because a body may contain zero bytes. An empty body can give a null
    // pointer, which is skipped.
    if (data != nullptr) r.body.assign(data, size);
    g_bytes_unref(body);
    r.tls = certificate != nullptr;
    switch (soup_server_message_get_http_version(msg)) {
      case SOUP_HTTP_1_0: r.http_version = "HTTP/1.0"; break;
      case SOUP_HTTP_1_1: r.http_version = "HTTP/1.1"; break;
      case SOUP_HTTP_2_0: r.http_version = "HTTP/2"; break;
    }
    // Requests on one kept-alive connection share a remote address and so get the same connection
    // number.
    auto found = by_remote.find(address_text(soup_server_message_get_remote_address(msg)));
    if (found != by_remote.end()) r.connection = found->second;
    return r;
  }

  // The observer is copied under the lock and called outside it, so it may use server methods that
  // take mu. It runs on the server thread before the answer is chosen: a fault it arms for this
  // path can apply to this very request, and a slow observer delays the answer.
  void log_request(const Request& r) {
    std::function<void(const Request&)> notify;
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
      notify = observer;
    }
    changed.notify_all();
    if (notify) notify(r);
  }

  // The fault for this path, counted down; nothing when none applies.
  std::shared_ptr<const Fault> take_fault(const std::string& path) {
    std::lock_guard lock(mu);
    auto it = faults.find(path);
    if (it == faults.end()) return nullptr;
    auto f = it->second.fault;
    // A fault with times 2 serves two requests and is erased on the second; the pointer taken
    // above keeps it alive for the answer.
    if (it->second.left && --*it->second.left == 0) faults.erase(it);
    return f;
  }

  static void reply(SoupServerMessage* msg, unsigned status, const std::string& body,
                    const char* type = "application/json") {
    soup_server_message_set_status(msg, status, nullptr);
    // The body is copied, so callers may pass temporaries.
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
  }

  // reply() for a fault: the body is sent from the fault's own bytes, which
  // the answer keeps alive until it is written (no copy of a large body).
  static void reply_shared(SoupServerMessage* msg, const std::shared_ptr<const Fault>& f) {
    soup_server_message_set_status(msg, f->status, nullptr);
    // Sets the content type with an empty body; the shared bytes are appended afterwards.
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_STATIC, nullptr, 0);
    if (f->body.empty()) return;
    // The heap-allocated shared_ptr is the answer's hold on the fault. It is deleted when the last
    // reference to the bytes goes, even if the fault was cleared or replaced meanwhile.
    GBytes* bytes = g_bytes_new_with_free_func(
        f->body.data(), f->body.size(), [](gpointer p) { delete static_cast<std::shared_ptr<const Fault>*>(p); },
        new std::shared_ptr<const Fault>(f));
    soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
    g_bytes_unref(bytes);
  }

  // Plays a fault; false when the request is to be answered normally.
  bool play(SoupServerMessage* msg, const std::shared_ptr<const Fault>& shared) {
    const Fault& f = *shared;
    switch (f.kind) {
      case Fault::Kind::kRespond: {
        reply_shared(msg, shared);
        // After the body, so a Content-Type given here replaces the default.
        auto* headers = soup_server_message_get_response_headers(msg);
        for (const auto& [name, value] : f.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
        return true;
      }
      case Fault::Kind::kHang:
        soup_server_message_pause(msg);
        return true;
      case Fault::Kind::kDrop: {
        // Takes the stream out of libsoup's hands, so closing it ends the connection without a
        // response.
        GIOStream* stolen = soup_server_message_steal_connection(msg);
        if (stolen != nullptr) {
          g_io_stream_close(stolen, nullptr, nullptr);
          g_object_unref(stolen);
        }
        return true;
      }
      case Fault::Kind::kTrickle:
        trickle(msg, f);
        return true;
      case Fault::Kind::kEndless:
        endless(msg, f.body);
        return true;
    }
    return false;
  }

  void trickle(SoupServerMessage* msg, const Fault& f) {
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    auto* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_content_type(headers, "application/json", nullptr);
    // The full length is announced at once, so the client knows that more is due while the bytes
    // drip in.
    soup_message_headers_set_content_length(headers, static_cast<goffset>(f.body.size()));
    struct Drip {
      Impl* self;
      SoupServerMessage* msg;
      std::string body;
      std::size_t at = 0;
      GSource* timer = nullptr;
      bool finished = false;
      gulong finished_id = 0;
    };
    // Copies the body, because the fault may be released once play() returns, for example after
    // its last counted use.
    auto* drip = new Drip{this, SOUP_SERVER_MESSAGE(g_object_ref(msg)), f.body};
    // A client that gives up ends the message; the drip stops then.
    drip->finished_id = g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer p) {
                                           static_cast<Drip*>(p)->finished = true;
                                         }),
                                         drip);
    soup_server_message_pause(msg);
    drip->timer = add_timer(
        f.interval,
        [](gpointer p) -> gboolean {
          auto* d = static_cast<Drip*>(p);
          auto* body = soup_server_message_get_response_body(d->msg);
          // One byte per tick, then libsoup may write again. For "[]" the first tick sends "[",
          // the second sends "]", completes the body and ends the timer.
          if (!d->finished && d->at < d->body.size()) {
            soup_message_body_append(body, SOUP_MEMORY_COPY, d->body.data() + d->at, 1);
            ++d->at;
            if (d->at == d->body.size()) soup_message_body_complete(body);
            soup_server_message_unpause(d->msg);
          }
          if (d->finished || d->at == d->body.size()) {
            d->self->forget_timer(d->timer);
            return G_SOURCE_REMOVE;
          }
          return G_SOURCE_CONTINUE;
        },
        drip,
        [](gpointer p) {
          auto* d = static_cast<Drip*>(p);
          // The handler writes to the drip, so it must be gone before the drip is deleted; the
          // message may live on.
          g_signal_handler_disconnect(d->msg, d->finished_id);
          g_object_unref(d->msg);
          delete d;
        });
  }

  // Sends a body without end by answering each written chunk with another one.
  static void endless(SoupServerMessage* msg, const std::string& chunk) {
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    auto* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_content_type(headers, "application/json", nullptr);
    // No length can be given for a body without end, so it goes out chunked.
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    auto* body = soup_server_message_get_response_body(msg);
    // Without this libsoup would keep the written chunks, and memory would grow as long as the
    // client reads.
    soup_message_body_set_accumulate(body, FALSE);
    // 64 KiB a chunk; each chunk written asks for the next.
    auto* text = new std::string;
    while (text->size() < 65536) *text += chunk;
    // The first chunk starts the chain. The text is whole repeats of chunk, at least 64 KiB: a
    // 40000-byte chunk gives 80000 bytes.
    soup_message_body_append(body, SOUP_MEMORY_COPY, text->data(), text->size());
    // The text belongs to the signal connection and is deleted with it, so it lasts as long as
    // chunks can be asked for.
    g_signal_connect_data(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* m, gpointer p) {
                            auto* t = static_cast<std::string*>(p);
                            soup_message_body_append(soup_server_message_get_response_body(m), SOUP_MEMORY_COPY,
                                                     t->data(), t->size());
                          }),
                          text, [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); },
                          GConnectFlags(0));
  }

  // Compares the whole header value, including the exact spelling of "Bearer ". It takes mu, so
  // the caller must not hold it.
  bool authorized(const Request& r) {
    std::lock_guard lock(mu);
    return !required_token || r.authorization == "Bearer " + *required_token;
  }

  static void on_http(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
    static_cast<Impl*>(self)->serve(msg);
  }

  void serve(SoupServerMessage* msg) {
    const Request r = describe(msg);
    log_request(r);
    // Faults come before routing and the token check, so they work for unknown paths and for
    // requests without a token.
    if (auto f = take_fault(r.path); f && play(msg, f)) return;
    const bool get = r.method == "GET";
    if (get && r.path == "/health") return reply(msg, 200, R"({"status":"ok"})");
    if (get && r.path == "/api/info") return reply(msg, 200, info_json());
    if (r.path == "/api/pair/complete") {
      if (r.method != "POST") return reply(msg, 405, R"({"error":"method not allowed"})");
      return pair(msg, r);
    }
    if (get && r.path.starts_with("/api/dash/") && r.path.ends_with("/manifest.mpd")) return manifest(msg, r);
    const bool list = get && (r.path == "/api/libraries" || r.path == "/api/media" || r.path == "/api/search/media" ||
                              (r.path.starts_with("/api/libraries/") && r.path.ends_with("/media")));
    // Unknown paths get 404 before the token is looked at; 401 is left to the list routes.
    if (!list) return reply(msg, 404, R"({"error":"not found"})");
    if (!authorized(r)) return reply(msg, 401, R"({"error":"unauthorized"})");
    // Held until the answer is built, because chosen points into media, which set_media could
    // replace from another thread. authorized() had to run before this, as the mutex is not
    // recursive.
    std::lock_guard lock(mu);
    if (r.path == "/api/libraries") return reply(msg, 200, library_json(libraries));
    std::vector<const MediaItem*> chosen;
    if (r.path == "/api/media") {
      for (const auto& m : media) chosen.push_back(&m);
    } else if (r.path == "/api/search/media") {
      // Without a "q" the search text is empty, which is found in any title, so all media are
      // returned.
      const std::string q = lower(query_value(r.query, "q").value_or(""));
      for (const auto& m : media) {
        if (lower(m.title).find(q) != std::string::npos) chosen.push_back(&m);
      }
    } else {
      // "/api/libraries/{id}/media", the id decoded.
      const std::string id = r.path.substr(15, r.path.size() - 15 - 6);
      // Tells an unknown library, answered with 404, from a known one without media, answered with
      // "[]".
      const bool known = std::any_of(libraries.begin(), libraries.end(), [&](const Library& l) { return l.id == id; });
      if (!known) return reply(msg, 404, R"({"error":"no such library"})");
      for (const auto& m : media) {
        if (m.library_id == id) chosen.push_back(&m);
      }
    }
    reply(msg, 200, media_json(chosen));
  }

  std::string info_json() {
    std::lock_guard lock(mu);
    ordered_json o;
    o["id"] = info.id;
    o["name"] = info.name;
    o["version"] = info.version;
    o["host"] = info.host;
    o["port"] = info.port;
    // The two protocol fields are left out when unset, unlike certSha256, which is then written as
    // null.
    if (info.server_api_protocol) o["serverApiProtocol"] = *info.server_api_protocol;
    if (info.playback_protocol) o["playbackProtocol"] = *info.playback_protocol;
    o["tls"] = info.tls;
    // A value set by the test wins over the real pin. Setting it to an empty string makes the
    // field null even under TLS.
    const std::string cert = info.cert_sha256.value_or(pin);
    o["certSha256"] = cert.empty() ? ordered_json(nullptr) : ordered_json(cert);
    return o.dump();
  }

  void pair(SoupServerMessage* msg, const Request& r) {
    // Parsing without exceptions: malformed JSON gives a value that is not an object and so ends
    // in the 400 answer.
    const auto body = ordered_json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("code") || !body["code"].is_string()) {
      return reply(msg, 400, R"({"error":"expected {\"code\": string, \"deviceName\": string}"})");
    }
    const std::string code = body["code"].get<std::string>();
    // A missing device name, or one that is not a string, is noted as empty and does not fail the
    // pairing.
    const std::string device =
        body.contains("deviceName") && body["deviceName"].is_string() ? body["deviceName"].get<std::string>() : "";
    std::string answer;
    bool accepted = false;
    {
      std::lock_guard lock(mu);
      // Wrong codes are recorded too; requests with a malformed body have already returned.
      pairings.emplace_back(code, device);
      accepted = code == pairing_code;
      if (accepted) {
        // From here on the list routes demand the token just handed out, replacing whatever
        // require_token had set.
        required_token = pairing_token;
        ordered_json o;
        o["token"] = pairing_token;
        o["certSha256"] = pairing_pin.empty() ? pin : pairing_pin;
        answer = o.dump();
      }
    }
    changed.notify_all();
    if (!accepted) return reply(msg, 403, R"({"error":"invalid pairing code"})");
    reply(msg, 200, answer);
  }

  void manifest(SoupServerMessage* msg, const Request& r) {
    // Cuts the 10-character prefix and the 13-character "/manifest.mpd": for
    // "/api/dash/m1/manifest.mpd", 25 long, the id is the 2 characters "m1".
    const std::string id = r.path.substr(10, r.path.size() - 10 - 13);
    std::lock_guard lock(mu);
    const bool known = std::any_of(media.begin(), media.end(), [&](const MediaItem& m) { return m.id == id; });
    if (!known) return reply(msg, 404, R"({"error":"no such media"})");
    // A minimal manifest of ten seconds with an empty period: it parses as XML but names no media
    // to play.
    reply(msg, 200,
          "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
          "mediaPresentationDuration=\"PT10S\"><Period/></MPD>\n",
          "application/dash+xml");
  }

  // --- the event stream ------------------------------------------------

  static void on_events_http(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const Request r = impl->describe(msg);
    impl->log_request(r);
    // A fault that sets a status, pauses the message or takes the connection keeps the upgrade
    // from happening.
    if (auto f = impl->take_fault(r.path); f && impl->play(msg, f)) return;
    EventStreamMode mode;
    {
      std::lock_guard lock(impl->mu);
      mode = impl->stream_mode;
    }
    if (mode == EventStreamMode::kRefuse) return reply(msg, 503, R"({"error":"events unavailable"})");
    if (mode == EventStreamMode::kHang) soup_server_message_pause(msg);
    // kAccept: no status, so the server goes on with the upgrade.
  }

  static void on_events_open(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* ws,
                             gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Keeps the socket alive after this callback; on_events_closed or shut_down gives the
    // reference back.
    impl->sockets.push_back(SOUP_WEBSOCKET_CONNECTION(g_object_ref(ws)));
    g_signal_connect(ws, "closed", G_CALLBACK(&Impl::on_events_closed), impl);
    std::vector<std::string> hello;
    {
      std::lock_guard lock(impl->mu);
      // Counted before the greeting is sent, so a test woken by wait_for_event_streams may run
      // before the client has the greeting.
      ++impl->streams_opened;
      hello = impl->greeting;
    }
    impl->changed.notify_all();
    for (const auto& text : hello) soup_websocket_connection_send_text(ws, text.c_str());
  }

  static void on_events_closed(SoupWebsocketConnection* ws, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    auto it = std::find(impl->sockets.begin(), impl->sockets.end(), ws);
    // shut_down has then already released the socket.
    if (it == impl->sockets.end()) return;
    impl->sockets.erase(it);
    g_object_unref(ws);
  }

  // A stream in its closing handshake stays in sockets until "closed" arrives, so the state is
  // checked as well. Call it on the server thread.
  std::vector<SoupWebsocketConnection*> open_sockets() const {
    std::vector<SoupWebsocketConnection*> out;
    for (auto* ws : sockets) {
      if (soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN) out.push_back(ws);
    }
    return out;
  }
};

// Returns once the server is listening, or throws what listen() threw.
FakeMediaServer::FakeMediaServer(Options options) : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  // Checked before the context and the thread exist, so throwing here leaves nothing to undo.
  if (!options.allow_non_loopback && !is_loopback_address(options.address)) {
    throw std::runtime_error("fake media server: " + options.address + " is not a loopback address");
  }
  d.address = options.address;
  d.options = std::move(options);
  d.info.tls = d.options.tls.has_value();
  d.context = g_main_context_new();
  d.loop = g_main_loop_new(d.context, FALSE);
  std::promise<void> started;
  auto ready = started.get_future();
  d.thread = std::thread([&d, &started] {
    pthread_setname_np(pthread_self(), "fake-media");
    d.run(started);
  });
  try {
    // Waits for listen() and rethrows its exception here.
    ready.get();
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the thread must be joined
    // here; destroying a joinable std::thread would end the process.
    d.thread.join();
    g_main_loop_unref(d.loop);
    g_main_context_unref(d.context);
    d.loop = nullptr;
    d.context = nullptr;
    throw;
  }
  std::lock_guard lock(d.mu);
  // The port is known only after listening, which is why it is filled in this late.
  d.info.port = d.port;
  d.info.host = d.address;
}

FakeMediaServer::~FakeMediaServer() { stop(); }

// Further calls return at once. It must not run on the server's thread, for instance from a
// request observer, because that thread cannot join itself.
void FakeMediaServer::stop() {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.mu);
    if (d.stopped || d.loop == nullptr) return;
  }
  // Quitting from the server's thread lets the loop end where it runs.
  d.on_server([&d] { g_main_loop_quit(d.loop); });
  {
    std::lock_guard lock(d.mu);
    // Set after the quit has run: on_server refuses jobs once this is true, so setting it earlier
    // would leave the loop running and the join waiting.
    d.stopped = true;
  }
  d.changed.notify_all();
  // The thread still uses the context in shut_down after the loop ends, so both are released after
  // the join.
  d.thread.join();
  g_main_loop_unref(d.loop);
  g_main_context_unref(d.context);
  d.loop = nullptr;
  d.context = nullptr;
}

// This and the three getters below take no lock: their values are fixed before the constructor
// returns.
const std::string& FakeMediaServer::address() const { return impl_->address; }
std::uint16_t FakeMediaServer::port() const { return impl_->port; }
bool FakeMediaServer::tls() const { return impl_->options.tls.has_value(); }
const std::string& FakeMediaServer::pin() const { return impl_->pin; }

std::string FakeMediaServer::base_url() const {
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" becomes
  // "[::1]".
  const std::string host = impl_->address.find(':') != std::string::npos ? "[" + impl_->address + "]" : impl_->address;
  return std::string(tls() ? "https://" : "http://") + host + ":" + std::to_string(impl_->port);
}

void FakeMediaServer::set_info(Info info) {
  std::lock_guard lock(impl_->mu);
  // Replaces everything, including the port, host and TLS flag the constructor filled in, so the
  // caller has to supply those too.
  impl_->info = std::move(info);
}

Info FakeMediaServer::info() const {
  std::lock_guard lock(impl_->mu);
  return impl_->info;
}

// Takes effect at the next pairing request and does not change the token required now. An empty
// cert_sha256 makes the answer carry the server's own pin.
void FakeMediaServer::set_pairing(std::string code, std::string token, std::string cert_sha256) {
  std::lock_guard lock(impl_->mu);
  impl_->pairing_code = std::move(code);
  impl_->pairing_token = std::move(token);
  impl_->pairing_pin = std::move(cert_sha256);
}

void FakeMediaServer::require_token(std::optional<std::string> token) {
  std::lock_guard lock(impl_->mu);
  impl_->required_token = std::move(token);
}

void FakeMediaServer::set_libraries(std::vector<Library> libraries) {
  std::lock_guard lock(impl_->mu);
  impl_->libraries = std::move(libraries);
}

void FakeMediaServer::set_media(std::vector<MediaItem> media) {
  std::lock_guard lock(impl_->mu);
  impl_->media = std::move(media);
}

// Replaces a fault already armed for the path, along with its remaining count. The path is matched
// whole and without the query.
void FakeMediaServer::set_fault(const std::string& path, Fault fault) {
  std::lock_guard lock(impl_->mu);
  // Read before the fault is moved from.
  const auto times = fault.times;
  impl_->faults[path] = {std::make_shared<const Fault>(std::move(fault)), times};
}

// Answers already being played go on, since they hold the fault or a copy of its body.
void FakeMediaServer::clear_faults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

// Applies to later upgrade requests; streams already open are left as they are.
void FakeMediaServer::set_event_stream_mode(EventStreamMode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->stream_mode = mode;
}

void FakeMediaServer::set_event_greeting(std::vector<std::string> texts) {
  std::lock_guard lock(impl_->mu);
  impl_->greeting = std::move(texts);
}

// Returns how many open streams the text was queued on, not how many clients have read it; 0 also
// when the server has stopped.
std::size_t FakeMediaServer::send_event(const std::string& text) {
  std::size_t sent = 0;
  impl_->on_server([&] {
    for (auto* ws : impl_->open_sockets()) {
      soup_websocket_connection_send_text(ws, text.c_str());
      ++sent;
    }
  });
  return sent;
}

// All texts are queued in one job, so no other event gets in between. The result counts streams,
// not texts: three texts to two streams give 2.
std::size_t FakeMediaServer::send_events(const std::vector<std::string>& texts) {
  std::size_t sent = 0;
  impl_->on_server([&] {
    for (auto* ws : impl_->open_sockets()) {
      for (const auto& text : texts) soup_websocket_connection_send_text(ws, text.c_str());
      ++sent;
    }
  });
  return sent;
}

// Starts a proper WebSocket close with the given code, unlike drop_event_streams.
std::size_t FakeMediaServer::close_event_streams(unsigned short code) {
  std::size_t closed = 0;
  impl_->on_server([&] {
    for (auto* ws : impl_->open_sockets()) {
      soup_websocket_connection_close(ws, code, nullptr);
      ++closed;
    }
  });
  return closed;
}

std::size_t FakeMediaServer::drop_event_streams() {
  std::size_t dropped = 0;
  impl_->on_server([&] {
    for (auto* ws : impl_->open_sockets()) {
      // Closes the connection underneath without a close frame, as a lost network link would
      // appear to the client.
      g_io_stream_close(soup_websocket_connection_get_io_stream(ws), nullptr, nullptr);
      ++dropped;
    }
  });
  return dropped;
}

std::size_t FakeMediaServer::open_event_streams() const {
  std::size_t open = 0;
  impl_->on_server([&] { open = impl_->open_sockets().size(); });
  return open;
}

// Waits on the running total, not on the streams open now: a count of 2 is also met by one client
// that connected, left and came back. False when the limit passes first.
bool FakeMediaServer::wait_for_event_streams(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->streams_opened >= count; });
}

std::vector<Request> FakeMediaServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<Handshake> FakeMediaServer::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

std::vector<std::pair<std::string, std::string>> FakeMediaServer::pairing_attempts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pairings;
}

// Looks through the whole log, so an earlier request satisfies it at once; call clear_logs first
// to wait for a new one. match runs with mu held and must not call server methods that lock it.
bool FakeMediaServer::wait_for_request(const std::function<bool(const Request&)>& match,
                                       std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] {
    return std::any_of(impl_->requests.begin(), impl_->requests.end(), match);
  });
}

bool FakeMediaServer::wait_for_request(const std::string& method, const std::string& path,
                                       std::chrono::milliseconds limit) {
  return wait_for_request([&](const Request& r) { return r.method == method && r.path == path; }, limit);
}

// Connection numbers and the count of opened streams go on from where they were.
void FakeMediaServer::clear_logs() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
  impl_->handshakes.clear();
  impl_->pairings.clear();
}

// An empty function turns observing off. A call already under way uses its own copy and may still
// be running when this returns.
void FakeMediaServer::on_request(std::function<void(const Request&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->observer = std::move(observer);
}

}  // namespace vorn::fake_media_server
