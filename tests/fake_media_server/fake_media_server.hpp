#pragma once
// A media server for tests: an HTTP or HTTPS server on a loopback address
// that answers every call the client makes ("/health", "/api/info",
// "/api/pair/complete", "/api/libraries", "/api/libraries/{id}/media",
// "/api/media", "/api/search/media", "/api/dash/{id}/manifest.mpd") and
// serves the event stream "/api/ws/events", whose messages the test sends.
// It records every request (with whether an Authorization header came and
// its value) and every TLS handshake (the names and protocols the client
// offered, the protocol agreed), and misbehaves on demand: a status, a
// body, a body that trickles, never ends or never starts. Connections
// stay open between requests (HTTP/1.1 keep-alive), so a client's reuse
// shows in the handshake log and the requests' connection numbers.
//
// Threads: the server runs its own GLib main context on its own thread
// ("fake-media"); every member function may be called from any thread.
// Calls that act on open connections (sending on the event stream, closing
// it) run on the server's thread and return once done. One mutex guards the
// settings and the logs; it is never held while the server's thread is
// waited for. Stopping (or destroying) the server closes every connection
// and joins the thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::fake_media_server {

/// What "/api/info" answers. A protocol left empty is not sent (an older
/// server); `cert_sha256` empty sends the pin of the certificate the server
/// presents (null over plain HTTP).
struct Info {
  std::string id = "fake-server-1";
  std::string name = "Fake Media Server";
  std::string version = "0.0.1-test";
  std::string host = "fake.invalid";
  std::uint16_t port = 1;
  std::optional<std::uint32_t> server_api_protocol = 5;
  std::optional<std::uint32_t> playback_protocol = 5;
  bool tls = false;
  std::optional<std::string> cert_sha256;
};

struct Library {
  std::string id, name, path;
  std::uint64_t item_count = 0;
  std::optional<std::int64_t> last_scanned;
};

/// One media item; the members the records must carry, the kind, and any
/// further JSON members (`extra_json`, the text of an object's members
/// without braces, e.g. "\"year\":1999") sent as given.
struct MediaItem {
  std::string id, library_id, title;
  std::string file_name = "item.mkv";
  std::int64_t file_size = 1024;
  std::int32_t added_at = 1700000000;
  std::int32_t file_modified = 1700000000;
  std::string stream_url;  // empty: "/api/dash/{id}/manifest.mpd"
  std::optional<std::string> media_type = "movie";
  std::string extra_json;
};

/// A deliberate misbehaviour for one path (exact, without the query).
struct Fault {
  enum class Kind {
    kRespond,   // answer `status` with `body` (and `headers`) in place of the normal answer
    kTrickle,   // send `body` one byte every `interval` after the headers (status 200)
    kHang,      // read the request and never answer (until the server stops)
    kEndless,   // status 200, then a body that never ends (`body` repeated, chunked)
    kDrop,      // close the connection without an answer
  };
  Kind kind = Kind::kRespond;
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds interval{100};
  /// How many requests it applies to; empty: all until cleared.
  std::optional<unsigned> times;

  static Fault respond(unsigned status, std::string body = {},
                       std::vector<std::pair<std::string, std::string>> headers = {});
  static Fault trickle(std::string body, std::chrono::milliseconds interval);
  static Fault hang();
  static Fault endless(std::string chunk = "[");
  static Fault drop();
};

/// How the event stream answers a connection attempt.
enum class EventStreamMode {
  kAccept,  // upgrade, then send the greeting messages
  kRefuse,  // answer the upgrade with 503
  kHang,    // read the upgrade request and never answer
};

struct Options {
  /// Any 127.x.y.z address; port 0 takes a free one.
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  /// Serve HTTPS: the PEM of the certificate chain (leaf first) and key.
  std::optional<std::pair<std::string, std::string>> tls;
  /// ALPN protocols the TLS side offers, in preference order ("h2" first
  /// shows whether a client insists on HTTP/1.1). Empty: no ALPN.
  std::vector<std::string> alpn = {"http/1.1"};
  /// Allow a non-loopback address (inside a network namespace a test made).
  bool allow_non_loopback = false;
};

struct Request {
  std::string method;
  // The path percent-decoded (as the HTTP layer hands it over: "a%2Fb"
  // arrives as "a/b"), e.g. "/api/libraries/a b/media".
  std::string path;
  std::string query;  // the raw query after '?', empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> authorization;  // the Authorization header's value, when one came
  std::string body;
  bool tls = false;
  std::string http_version;  // "HTTP/1.1", "HTTP/1.0" or "HTTP/2"
  std::uint64_t connection = 0;  // counts accepted connections from 1
};

struct Handshake {
  std::uint64_t connection = 0;
  bool ok = false;
  std::string error;                   // why it failed
  std::optional<std::string> sni;      // the server name the client asked for
  std::vector<std::string> offered_alpn;
  std::optional<std::string> alpn;     // the protocol agreed
  std::string tls_version;             // "TLS 1.2", "TLS 1.3" or empty
};

class FakeMediaServer {
 public:
  /// Starts listening; throws std::runtime_error when it cannot.
  explicit FakeMediaServer(Options options = {});
  ~FakeMediaServer();
  FakeMediaServer(const FakeMediaServer&) = delete;
  FakeMediaServer& operator=(const FakeMediaServer&) = delete;

  [[nodiscard]] const std::string& address() const;
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] bool tls() const;
  /// "http://127.0.0.2:PORT" or "https://...".
  [[nodiscard]] std::string base_url() const;
  /// Lower-case hex SHA-256 of the leaf certificate presented; empty over plain HTTP.
  [[nodiscard]] const std::string& pin() const;

  // --- answers -------------------------------------------------------
  void set_info(Info info);
  [[nodiscard]] Info info() const;
  /// The code "/api/pair/complete" accepts; the token it then issues, and
  /// the pin it reports (empty: the certificate's).
  void set_pairing(std::string code, std::string token, std::string cert_sha256 = {});
  /// When set, the list calls answer 401 without "Bearer {token}" (pairing
  /// sets it to the token issued); "/health" and "/api/info" never ask.
  void require_token(std::optional<std::string> token);
  void set_libraries(std::vector<Library> libraries);
  void set_media(std::vector<MediaItem> media);
  void set_fault(const std::string& path, Fault fault);
  void clear_faults();

  // --- event stream --------------------------------------------------
  void set_event_stream_mode(EventStreamMode mode);
  /// Messages sent on every new event-stream connection as it opens.
  void set_event_greeting(std::vector<std::string> texts);
  /// Sends a text message on every open event stream; returns how many got it.
  std::size_t send_event(const std::string& text);
  /// Sends `texts`, in order, on every open event stream, all in one turn
  /// of the server's thread, so that they leave as one burst; returns how
  /// many streams got them.
  std::size_t send_events(const std::vector<std::string>& texts);
  /// Closes every open event stream (close frame with `code`); returns how many.
  std::size_t close_event_streams(unsigned short code = 1001);
  /// Cuts every open event stream's connection without a close frame.
  std::size_t drop_event_streams();
  [[nodiscard]] std::size_t open_event_streams() const;
  /// Waits until at least `count` event streams have ever been opened.
  bool wait_for_event_streams(std::size_t count, std::chrono::milliseconds limit);

  // --- logs ----------------------------------------------------------
  [[nodiscard]] std::vector<Request> requests() const;
  [[nodiscard]] std::vector<Handshake> handshakes() const;
  /// The codes and device names the pairing call received, in order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> pairing_attempts() const;
  /// Waits until a logged request satisfies `match`; true when one did in time.
  bool wait_for_request(const std::function<bool(const Request&)>& match, std::chrono::milliseconds limit);
  /// Same, for a request of `method` and `path`.
  bool wait_for_request(const std::string& method, const std::string& path, std::chrono::milliseconds limit);
  void clear_logs();
  /// Called (on the server's thread, without the lock) after each request
  /// is logged; for a program that prints them.
  void on_request(std::function<void(const Request&)> observer);

  /// Stops the server early (the destructor does it otherwise).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::fake_media_server
