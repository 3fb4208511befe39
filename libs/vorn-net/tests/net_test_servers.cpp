/*
 * Each server here listens on a loopback port picked by the kernel, and that port is known before
 * the constructor or start() returns, so a test can build its URL at once. The raw and ALPN
 * servers wait for connections in short slices and check an atomic stop flag between them; their
 * destructors set the flag, join the threads and only then close the listening socket. The libsoup
 * server is driven by a GLib main loop instead, and other threads reach it by queueing work on its
 * context. FilledListener needs no thread, because the kernel's full accept queue does its work.
 */
#include "net_test_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <stdexcept>

namespace vorn::net_test {

namespace {

// The caller owns the returned descriptor. Throws when no listening socket can be made, closing
// the half-prepared one first.
int listen_loopback(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Zeroing leaves sin_port at 0, which asks the kernel for a free port, so servers running side
  // by side do not collide.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  // Only the kernel knows the port it picked, so the address is read back; `port` gets it in host
  // byte order.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits up to 50 ms for a connection; -1 when none came.
int accept_some(int listen_fd) {
  // The 50 ms bound is also how long a caller's loop may take to notice its stop flag. A failed or
  // interrupted poll gives -1 as well, and callers just try again.
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, 50) <= 0) return -1;
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Reads a byte at a time so that nothing past the blank line is consumed: a request body stays in
// the socket for the serve function. The result may be partial or empty if the peer closes, a read
// fails or 65536 bytes arrive without a blank line.
std::string read_head(int fd) {
  std::string head;
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    if (::read(fd, &c, 1) != 1) break;
    head += c;
  }
  return head;
}

// `data` is the address of a Handler held in handlers_. Map nodes do not move, so the pointer
// stays good while the entry exists.
void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  (*static_cast<SoupTestServer::Handler*>(data))(msg);
}

}  // namespace

// ----- SoupTestServer -----

void SoupTestServer::handle(std::string path, Handler fn) { handlers_[std::move(path)] = std::move(fn); }

// A second registration for a path replaces the first. start() walks the map once, so a path added
// later is not served.
void SoupTestServer::handle_websocket(std::string path, WsHandler fn) { ws_handlers_[std::move(path)] = std::move(fn); }

// Blocks until the server thread reports a listening port or a failure. After a failure the thread
// is joined before the throw, so the destructor finds nothing left to stop.
void SoupTestServer::start(std::optional<Tls> tls) {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::string failure;
  thread_ = std::thread([&, tls] {
    context_ = g_main_context_new();
    // This must come before the server is created: libsoup attaches its sources to the
    // thread-default context, and that is what makes the handlers run on this thread.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    if (tls) {
      // Certificates and key go in as one PEM text; -1 says it is NUL-terminated. If parsing
      // fails, server_ stays null and `error` carries the reason to start().
      GTlsCertificate* cert = g_tls_certificate_new_from_pem((tls->chain_pem + tls->key_pem).c_str(), -1, &error);
      if (cert) {
        server_ = soup_server_new("tls-certificate", cert, nullptr);
        g_object_unref(cert);
      }
    } else {
      server_ = soup_server_new(nullptr, nullptr);
    }
    if (server_) {
      for (auto& [path, fn] : handlers_)
        soup_server_add_handler(server_, path.c_str(), on_request, &fn, nullptr);
      for (auto& [path, fn] : ws_handlers_) {
        // The unary plus turns the captureless lambda into the plain function pointer the C API
        // takes, so server and handler travel through `data`.
        auto cb = +[](SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* conn, gpointer data) {
          auto* self = static_cast<std::pair<SoupTestServer*, WsHandler*>*>(data);
          // The extra reference keeps the connection alive after this callback returns; it is
          // dropped once the main loop has ended.
          self->first->sockets_.push_back(static_cast<SoupWebsocketConnection*>(g_object_ref(conn)));
          (*self->second)(conn);
        };
        // libsoup owns this pair from here on and frees it through the destroy callback when it
        // drops the handler.
        auto* data = new std::pair<SoupTestServer*, WsHandler*>(this, &fn);
        soup_server_add_websocket_handler(server_, path.c_str(), nullptr, nullptr, cb, data, [](gpointer d) {
          delete static_cast<std::pair<SoupTestServer*, WsHandler*>*>(d);
        });
      }
      const auto flags = SoupServerListenOptions(SOUP_SERVER_LISTEN_IPV4_ONLY | (tls ? SOUP_SERVER_LISTEN_HTTPS : 0));
      if (soup_server_listen_local(server_, 0, flags, &error)) {
        GSList* uris = soup_server_get_uris(server_);
        port_ = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      }
    }
    // start() returns once `ready` is set: its locals are not touched after.
    const bool listening = !error && server_;
    {
      // Notifying with the mutex held matters: start() cannot wake, return and destroy `cv` while
      // notify_all() is still using it.
      std::lock_guard lock(m);
      if (error) failure = error->message;
      else if (!server_) failure = "no server";
      ready = true;
      cv.notify_all();
    }
    if (error) g_error_free(error);
    // After a failed start the loop is skipped, and the thread falls through to the same teardown.
    if (listening) g_main_loop_run(loop_);
    for (auto* s : sockets_) g_object_unref(s);
    sockets_.clear();
    if (server_) {
      soup_server_disconnect(server_);
      g_object_unref(server_);
      server_ = nullptr;
    }
    // Let libsoup finish what it queued on this context before it goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return ready; });
  if (!failure.empty()) {
    lock.unlock();
    thread_.join();
    throw std::runtime_error("test server: " + failure);
  }
}

// The quit goes through run() and so is dispatched by the loop itself. Even right after start() it
// is not lost: it waits on the context until the loop runs.
SoupTestServer::~SoupTestServer() {
  if (!thread_.joinable()) return;
  run([this] { g_main_loop_quit(loop_); });
  thread_.join();
}

std::string SoupTestServer::url(const std::string& scheme, const std::string& path) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Takes one caller at a time, since run_fn_ and run_done_ are single slots. It must not be called
// from a handler on the server thread, where the callback would lock run_m_ while the same thread
// already holds it.
void SoupTestServer::run(const std::function<void()>& fn) {
  // Handed over under run_m_, made before the server thread: an order
  // ThreadSanitizer can see (GLib's own locks it cannot).
  std::unique_lock lock(run_m_);
  // A pointer is enough because the caller stays blocked, keeping `fn` alive, until the callback
  // has run it.
  run_fn_ = &fn;
  run_done_ = false;
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<SoupTestServer*>(data);
        // Cannot be taken until the caller's wait releases run_m_, so the callback sees both
        // fields fully set.
        std::lock_guard guard(self->run_m_);
        (*self->run_fn_)();
        self->run_done_ = true;
        self->run_cv_.notify_all();
        return G_SOURCE_REMOVE;
      },
      this);
  run_cv_.wait(lock, [&] { return run_done_; });
}

// ----- RawHttpServer -----

RawHttpServer::RawHttpServer(std::function<void(int, const std::string&)> serve) {
  // Listening comes before the thread starts, so port_ is set for callers and a failure throws
  // with no thread to join.
  listen_fd_ = listen_loopback(16, port_);
  accept_thread_ = std::thread([this, serve = std::move(serve)] {
    while (!stop_) {
      const int fd = accept_some(listen_fd_);
      if (fd < 0) continue;
      std::lock_guard lock(m_);
      workers_.emplace_back([fd, serve] {
        const std::string head = read_head(fd);
        serve(fd, head);
        ::close(fd);
      });
    }
  });
}

// The accept thread is joined first so that workers_ can no longer grow, which is why the loop
// needs no lock. A serve function that blocks for long holds up this destructor unless it watches
// stopping().
RawHttpServer::~RawHttpServer() {
  stop_ = true;
  accept_thread_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

std::string RawHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// ----- FilledListener -----

FilledListener::FilledListener() {
  // A backlog of 0 holds one finished connection; nobody accepts it, so the
  // next handshakes stay unanswered (their SYNs are dropped).
  listen_fd_ = listen_loopback(0, port_);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so connect() returns at once instead of waiting for an answer that may not
    // come. Three attempts compete for one place, and their results do not matter.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
  // Gives the kernel time to finish the handshake that fills the queue before a test connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

FilledListener::~FilledListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

// ----- AlpnTlsServer -----

AlpnTlsServer::AlpnTlsServer(const std::string& cert_pem, const std::string& key_pem, std::string priority,
                             bool issue_tickets)
    : cert_pem_(cert_pem), key_pem_(key_pem), priority_(std::move(priority)), issue_tickets_(issue_tickets) {
  listen_fd_ = listen_loopback(16, port_);
  thread_ = std::thread([this] { serve(); });
}

// An idle server notices the flag within about 50 ms; one in the middle of a connection finishes
// it first.
AlpnTlsServer::~AlpnTlsServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string AlpnTlsServer::selected_protocol() const {
  std::lock_guard lock(m_);
  return selected_;
}

std::vector<std::string> AlpnTlsServer::heads() const {
  std::lock_guard lock(m_);
  return heads_;
}

// Takes each connection from handshake to close before accepting the next. A failed handshake goes
// straight to cleanup and changes no counter.
void AlpnTlsServer::serve() {
  gnutls_certificate_credentials_t creds = nullptr;
  gnutls_certificate_allocate_credentials(&creds);
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(cert_pem_.data()), static_cast<unsigned>(cert_pem_.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(key_pem_.data()), static_cast<unsigned>(key_pem_.size())};
  // A key that does not belong to the certificate is taken as given: such
  // a server cannot sign its handshake for the certificate it presents.
  gnutls_certificate_set_flags(creds, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  gnutls_certificate_set_x509_key_mem(creds, &cert, &key, GNUTLS_X509_FMT_PEM);
  // One ticket key for the server's life: a ticket from one connection
  // resumes on the next, as on a real server.
  gnutls_datum_t ticket_key{};
  if (issue_tickets_) gnutls_session_ticket_key_generate(&ticket_key);
  while (!stop_) {
    const int fd = accept_some(listen_fd_);
    if (fd < 0) continue;
    gnutls_session_t session = nullptr;
    gnutls_init(&session, GNUTLS_SERVER);
    gnutls_priority_set_direct(session, priority_.c_str(), nullptr);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds);
    if (issue_tickets_) gnutls_session_ticket_enable_server(session, &ticket_key);
    static const char h2[] = "h2";
    static const char h1[] = "http/1.1";
    gnutls_datum_t protocols[2] = {{reinterpret_cast<unsigned char*>(const_cast<char*>(h2)), 2},
                                   {reinterpret_cast<unsigned char*>(const_cast<char*>(h1)), 8}};
    // The server's order wins, so "h2" is chosen whenever the client offers it. The lengths 2 and
    // 8 leave out the terminating NUL.
    gnutls_alpn_set_protocols(session, protocols, 2, GNUTLS_ALPN_SERVER_PRECEDENCE);
    gnutls_transport_set_int(session, fd);
    // The client's own limits decide how long a handshake or a request may
    // take; these bounds only keep a client that neither finishes nor hangs
    // up from holding this one-connection-at-a-time server (and the test
    // that joins it) for good. A 5 s handshake limit was one a loaded
    // machine could outrun.
    gnutls_handshake_set_timeout(session, 60000);
    gnutls_record_set_timeout(session, 60000);
    int rc = 0;
    // Non-fatal results, such as a warning alert, are retried; the loop ends on success or a fatal
    // error.
    do {
      rc = gnutls_handshake(session);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc == 0) {
      gnutls_datum_t chosen{};
      std::string selected;
      if (gnutls_alpn_get_selected_protocol(session, &chosen) == 0)
        selected.assign(reinterpret_cast<const char*>(chosen.data), chosen.size);
      {
        std::lock_guard lock(m_);
        selected_ = selected;
      }
      // Counted before any request is read, so a client that leaves right after the handshake
      // shows up here but not in requests_.
      ++handshakes_;
      if (gnutls_session_is_resumed(session) != 0) ++resumed_;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const auto n = gnutls_record_recv(session, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // Only a complete head is recorded. Reads come in blocks, so the stored text may also hold
      // the first bytes of a body.
      if (head.find("\r\n\r\n") != std::string::npos) {
        std::lock_guard lock(m_);
        heads_.push_back(head);
        ++requests_;
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      gnutls_record_send(session, reply.data(), reply.size());
      // Sends the closing alert without waiting for the client's own.
      gnutls_bye(session, GNUTLS_SHUT_WR);
    }
    gnutls_deinit(session);
    ::close(fd);
  }
  gnutls_certificate_free_credentials(creds);
  // The pointer is still null when tickets are off.
  if (ticket_key.data) gnutls_free(ticket_key.data);
}

}  // namespace vorn::net_test
