/*
 * Accepts TLS connections on a free IPv4 port and passes the decrypted bytes to and from a plain
 * server on the same address. The constructor sets up the listener, credentials and ticket key
 * before it starts the accept thread, which gives each connection a worker running the relay.
 * Workers share the credentials and ticket key, and report through atomic counters. A stop flag,
 * polled by both loops, ends the threads.
 */
#include "ticket_tls_front.hpp"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vorn::fake_media_server {

namespace {

// Takes the port in host byte order. Only dotted IPv4 text passes: "localhost" or "::1" throws.
sockaddr_in front_address(const std::string& address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("ticket TLS front: not an IPv4 address: " + address);
  return addr;
}

// A send may take only part of the data: if 600 of 1000 bytes go out, the loop retries with the
// last 400. MSG_NOSIGNAL makes a closed peer an error return rather than a SIGPIPE that would end
// the process.
bool write_all_to(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TicketTlsFront::TicketTlsFront(std::string address, std::uint16_t backend_port, std::string cert_pem,
                               std::string key_pem)
    : address_(std::move(address)),
      backend_port_(backend_port),
      cert_pem_(std::move(cert_pem)),
      key_pem_(std::move(key_pem)) {
  sockaddr_in addr = front_address(address_, 0);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("ticket TLS front: cannot listen on " + address_);
  }
  // Binding to port 0 let the kernel choose, so the real port has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  gnutls_certificate_credentials_t creds = nullptr;
  gnutls_certificate_allocate_credentials(&creds);
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(cert_pem_.data()), static_cast<unsigned>(cert_pem_.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(key_pem_.data()), static_cast<unsigned>(key_pem_.size())};
  if (gnutls_certificate_set_x509_key_mem(creds, &cert, &key, GNUTLS_X509_FMT_PEM) < 0) {
    // The destructor does not run when a constructor throws, so what was acquired is released by
    // hand.
    gnutls_certificate_free_credentials(creds);
    ::close(listen_fd_);
    throw std::runtime_error("ticket TLS front: unusable certificate or key");
  }
  credentials_ = creds;
  // One ticket key for the front's life: a ticket from one connection
  // resumes on the next.
  gnutls_datum_t ticket{};
  gnutls_session_ticket_key_generate(&ticket);
  ticket_key_.assign(ticket.data, ticket.data + ticket.size);
  gnutls_free(ticket.data);
  // Started last, since the new thread reads the members set above.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

TicketTlsFront::~TicketTlsFront() {
  stop_ = true;
  // Joining the accept thread first means no worker can be added while the list is joined. Workers
  // never take the mutex, so holding it here cannot deadlock.
  accept_thread_.join();
  {
    std::lock_guard lock(m_);
    for (auto& w : workers_) w.join();
  }
  ::close(listen_fd_);
  gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(credentials_));
}

void TicketTlsFront::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long a stop goes unnoticed while no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(m_);
    workers_.emplace_back([this, fd] {
      relay(fd);
      ::close(fd);
    });
  }
}

void TicketTlsFront::relay(int client_fd) {
  gnutls_session_t session = nullptr;
  gnutls_init(&session, GNUTLS_SERVER);
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, static_cast<gnutls_certificate_credentials_t>(credentials_));
  gnutls_datum_t ticket{ticket_key_.data(), static_cast<unsigned>(ticket_key_.size())};
  gnutls_session_ticket_enable_server(session, &ticket);
  static const char kHttp11[] = "http/1.1";
  // The length 8 leaves out the terminating NUL.
  gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(kHttp11)), 8};
  gnutls_alpn_set_protocols(session, &protocol, 1, 0);
  gnutls_transport_set_int(session, client_fd);
  // The handshake loop does not check the stop flag, so this limit of 5 seconds keeps a silent
  // client from holding up the destructor's join.
  gnutls_handshake_set_timeout(session, 5000);
  int rc = 0;
  do {
    rc = gnutls_handshake(session);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  if (rc != 0) {
    gnutls_deinit(session);
    return;
  }
  ++handshakes_;
  if (gnutls_session_is_resumed(session) != 0) ++resumed_;

  const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = front_address(address_, backend_port_);
  if (backend >= 0 && ::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buf[16384];
    bool open = true;
    while (open && !stop_) {
      // Bytes GnuTLS has already decrypted do not show on the socket.
      if (gnutls_record_check_pending(session) == 0) {
        pollfd p[2] = {{client_fd, POLLIN, 0}, {backend, POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        if (p[1].revents != 0) {
          const ssize_t n = ::read(backend, buf, sizeof buf);
          if (n <= 0 || gnutls_record_send(session, buf, static_cast<std::size_t>(n)) < 0) break;
        }
        // With nothing from the client, a receive could block and hold up backend data.
        if (p[0].revents == 0) continue;
      }
      const ssize_t n = gnutls_record_recv(session, buf, sizeof buf);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      // Zero from the receive means the client ended its stream, which ends the relay.
      open = n > 0 && write_all_to(backend, buf, static_cast<std::size_t>(n));
    }
  }
  if (backend >= 0) ::close(backend);
  gnutls_bye(session, GNUTLS_SHUT_WR);
  gnutls_deinit(session);
}

}  // namespace vorn::fake_media_server
