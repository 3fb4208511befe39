#pragma once
// Session factory and the per-message watch shared by HTTP and WebSocket.
//
// MessageWatch follows one SoupMessage: it arms the connect limit and the
// deadline (timers on the "vorn-net" thread that cancel the message's
// GCancellable; a between-bytes deadline re-arms itself for what is left
// after the last note_bytes(), so noting bytes costs one atomic store), notes when the connection is up, refuses a negotiated TLS
// version below 1.2 right after the handshake, checks every completed
// handshake's peer certificate against the trust (a resumed session skips
// the certificate database), and keeps the trust layer's
// own text when a certificate is refused, so the caller's error says
// "server trust cert pin mismatch" rather than libsoup's generic words.
//
// Thread-safety: the message's signals run on the thread that sends it, the
// timers on "vorn-net"; the watch's state is atomic or under its mutex.

#include <libsoup/soup.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorn/net/http.hpp"
#include "vorn/tls/trust.hpp"

namespace vorn::net::detail {

/// A new session for `tls` (absent: WebPki), made on the "vorn-net" thread
/// (where it must also be released). HTTP/1.1 only: see http.hpp.
[[nodiscard]] SoupSession* make_session(const std::optional<tls::TlsConfig>& tls);

/// A new message for an absolute http(s) URL with a host (full reference),
/// or InvalidUrl.
[[nodiscard]] Result<SoupMessage*, NetError> new_message(const std::string& method, const std::string& url);

/// Releases a session on the "vorn-net" thread.
void release_session(SoupSession* session);

class MessageWatch : public std::enable_shared_from_this<MessageWatch> {
 public:
  MessageWatch(std::optional<tls::ServerTrust> trust, Duration connect_limit, Duration deadline,
               DeadlineKind deadline_kind = DeadlineKind::whole_request);
  ~MessageWatch();
  MessageWatch(const MessageWatch&) = delete;
  MessageWatch& operator=(const MessageWatch&) = delete;

  /// Connects the message's signals and starts both timers.
  void attach(SoupMessage* msg);
  /// Stops the timers and disconnects from the message (call before the
  /// message goes; idempotent).
  void detach();

  [[nodiscard]] GCancellable* cancellable() const { return cancellable_; }
  /// Bytes arrived (the head, or a piece of the body): a between-bytes
  /// deadline counts from now. Any thread. The watch notes the TLS
  /// handshake's start and end and the request's write itself, so the
  /// limit measures the server's silence, not our own set-up.
  void note_bytes();
  /// The error for a failed send, read or handshake.
  [[nodiscard]] NetError classify(const GError* error) const;

 private:
  enum class Reason { None, ConnectLimit, Deadline, TlsRefused };
  static void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream* stream, gpointer self);
  static gboolean on_accept_certificate(SoupMessage*, GTlsCertificate* cert, GTlsCertificateFlags errors,
                                        gpointer self);
  static void on_wrote_headers(SoupMessage*, gpointer self);
  // Why the handshake's peer certificate fails this watch's trust; empty
  // when it passes.
  [[nodiscard]] std::string recheck_peer(GTlsConnection* conn) const;
  void mark_connected();
  void stop(Reason why);
  void arm_deadline(Duration delay);  // with m_ held
  void on_deadline();

  std::optional<tls::ServerTrust> trust_;
  Duration connect_limit_;
  Duration deadline_;
  DeadlineKind deadline_kind_;
  GCancellable* cancellable_;
  std::atomic<std::int64_t> last_bytes_ns_;  // steady clock
  SoupMessage* msg_ = nullptr;
  std::atomic<bool> connected_{false};
  std::atomic<int> reason_{0};
  mutable std::mutex m_;  // guards the four below
  bool detached_ = false;
  GSource* connect_timer_ = nullptr;
  GSource* deadline_timer_ = nullptr;
  std::string tls_text_;
};

}  // namespace vorn::net::detail
