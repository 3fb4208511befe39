// The fake media server as a client sees it, over plain HTTP and HTTPS with
// a certificate made by the test: its answers, its pairing and token rule,
// its logs of requests and handshakes, its faults and its event stream.

#include "fake_media_server.hpp"

#include <libsoup/soup.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_certificate.hpp"

namespace vorn::fake_media_server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// An HTTP error such as 404 or 503 still counts as an answer: `status` and `body` are filled and
// `error` stays empty. `status` is 0 only when the exchange itself failed, for example by a
// dropped connection or a time-out.
struct Answer {
  unsigned status = 0;
  std::string body;
  std::string error;  // set when no answer came
};

// A libsoup client on the test's thread; for HTTPS it accepts the server's
// certificate and remembers its digest.
class Client {
 public:
  // The time-out is in whole seconds and bounds how long a silent server can hold up a test. The
  // hang case passes 1 to fail quickly; the stop test passes 30 so that the client does not give
  // up first.
  explicit Client(unsigned timeout_seconds = 5) {
    session_ = soup_session_new_with_options("timeout", timeout_seconds, nullptr);
  }
  ~Client() { g_object_unref(session_); }
  // A copy would unref the same session twice, and messages made by `prepare` keep this object's
  // address for their certificate handler.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocks until the whole body has been read or the exchange fails, so it does not suit a body
  // that never ends; `read_start` is for that.
  Answer send(const char* method, const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers = {},
              const std::string& body = {}) {
    SoupMessage* msg = prepare(method, url, headers, body);
    GError* error = nullptr;
    GBytes* bytes = soup_session_send_and_read(session_, msg, nullptr, &error);
    Answer a;
    // Null bytes mean a transport failure, not an HTTP error status, which arrives with its body
    // through the other branch.
    if (bytes == nullptr) {
      a.error = error != nullptr ? error->message : "no answer";
      g_clear_error(&error);
    } else {
      a.status = soup_message_get_status(msg);
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      // GLib may hand back a null pointer for an empty body, so an empty literal stands in for it,
      // with a size of 0.
      a.body.assign(data != nullptr ? data : "", size);
      g_bytes_unref(bytes);
    }
    g_object_unref(msg);
    return a;
  }
  Answer get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return send("GET", url, headers);
  }

  // The first `limit` bytes of the body (the rest is not read).
  std::string read_start(const std::string& url, std::size_t limit) {
    SoupMessage* msg = prepare("GET", url, {}, {});
    // Returns a stream once the headers are in, leaving the body to be read at the caller's pace.
    // It is null when no answer came, and the result is then an empty string.
    GInputStream* in = soup_session_send(session_, msg, nullptr, nullptr);
    std::string out;
    if (in != nullptr) {
      out.resize(limit);
      gsize got = 0;
      // Reads on through short reads until `limit` bytes, the end of the body or an error. `got`
      // holds the true count in each case, so the buffer is cut back to it afterwards.
      g_input_stream_read_all(in, out.data(), limit, &got, nullptr, nullptr);
      out.resize(got);
      // Releasing the stream with the body unread abandons the rest, which lets a caller walk away
      // from an endless answer.
      g_object_unref(in);
    }
    g_object_unref(msg);
    return out;
  }

  SoupSession* session() { return session_; }
  const std::string& seen_pin() const { return seen_pin_; }

  // Builds a message without sending it, so that a test can still set flags on it. The caller owns
  // the result and must unref it, and this client must outlive it because the certificate handler
  // points back here. The URL must be one libsoup can parse.
  SoupMessage* prepare(const char* method, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    SoupMessage* msg = soup_message_new(method, url.c_str());
    for (const auto& [name, value] : headers) {
      // Replaces rather than appends, so when a name is given twice the last value is the one
      // sent.
      soup_message_headers_replace(soup_message_get_request_headers(msg), name.c_str(), value.c_str());
    }
    // With an empty body neither a body nor a Content-Type is set, which keeps plain GET requests
    // bare.
    if (!body.empty()) {
      // The bytes are copied and the message takes its own reference, so `body` may go away before
      // the message is sent.
      GBytes* b = g_bytes_new(body.data(), body.size());
      soup_message_set_request_body_from_bytes(msg, "application/json", b);
      g_bytes_unref(b);
    }
    g_signal_connect(msg, "accept-certificate", G_CALLBACK(&Client::accept), this);
    return msg;
  }

 private:
  // Runs during the TLS handshake when the certificate fails the normal checks, as a test
  // certificate does. It hashes the DER form of the certificate presented, which is what the
  // server's pin is compared with, and accepts it by returning TRUE. Over plain HTTP it does not
  // run and `seen_pin_` stays empty.
  static gboolean accept(SoupMessage*, GTlsCertificate* cert, GTlsCertificateFlags, gpointer self) {
    GByteArray* der = nullptr;
    g_object_get(cert, "certificate", &der, nullptr);
    static_cast<Client*>(self)->seen_pin_ =
        test_support::sha256_hex(std::vector<std::uint8_t>(der->data, der->data + der->len));
    // Reading the property gave us a reference of our own, so it is released here once the digest
    // has been taken.
    g_byte_array_unref(der);
    return TRUE;
  }
  SoupSession* session_;
  std::string seen_pin_;
};

// The id "a b" needs percent-encoding in a URL, and the second library was never scanned, which
// must show as a JSON null. The item counts match what `three_items` puts in each library: 2 and
// 1.
std::vector<Library> two_libraries() {
  return {{"movies", "Movies", "/srv/movies", 2, 1700000000}, {"a b", "Spaced", "/srv/spaced", 1, std::nullopt}};
}

// The second and third items start as copies of the first, so whatever is not reset carries over:
// "s1" keeps the year and the media type, while "m2" drops both. Two titles contain "Night", which
// gives the search cases a partial match.
std::vector<MediaItem> three_items() {
  MediaItem a;
  a.id = "m1";
  a.library_id = "movies";
  a.title = "Night Train";
  a.extra_json = R"("year":1999)";
  MediaItem b = a;
  b.id = "m2";
  b.title = "Day Boat";
  b.extra_json.clear();
  b.media_type.reset();
  MediaItem c = a;
  c.id = "s1";
  c.library_id = "a b";
  c.title = "Night Owl";
  c.stream_url = "/elsewhere";
  return {a, b, c};
}

// Expects a JSON array of objects that each have a string "id"; text that is not JSON throws and
// fails the test. The order is kept, so comparing the result also checks the order of the list.
std::vector<std::string> ids_of(const std::string& body) {
  std::vector<std::string> ids;
  for (const auto& item : json::parse(body)) ids.push_back(item["id"]);
  return ids;
}

TEST(FakeMediaServer, AnswersEveryCallOverPlainHttp) {
  FakeMediaServer server({.address = "127.0.0.2"});
  server.set_libraries(two_libraries());
  server.set_media(three_items());
  EXPECT_EQ(server.base_url(), "http://127.0.0.2:" + std::to_string(server.port()));
  EXPECT_TRUE(server.pin().empty());
  Client client;
  const std::string base = server.base_url();

  EXPECT_EQ(client.get(base + "/health").status, 200u);
  const json info = json::parse(client.get(base + "/api/info").body);
  EXPECT_EQ(info["id"], "fake-server-1");
  // No `set_info` call was made, yet the reply must carry the address and port really bound, not
  // the "fake.invalid" and 1 that a default `Info` holds.
  EXPECT_EQ(info["host"], "127.0.0.2");
  EXPECT_EQ(info["port"], server.port());
  EXPECT_EQ(info["serverApiProtocol"], 5);
  EXPECT_EQ(info["playbackProtocol"], 5);
  EXPECT_EQ(info["tls"], false);
  EXPECT_TRUE(info["certSha256"].is_null());

  const json libs = json::parse(client.get(base + "/api/libraries").body);
  ASSERT_EQ(libs.size(), 2u);
  EXPECT_EQ(libs[0], json::parse(R"({"id":"movies","name":"Movies","path":"/srv/movies","item_count":2,"last_scanned":1700000000})"));
  EXPECT_TRUE(libs[1]["last_scanned"].is_null());

  const json all = json::parse(client.get(base + "/api/media").body);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["libraryId"], "movies");
  // This item's `stream_url` is empty, so the path is built from its id; "s1" below sets one and
  // gets it back unchanged.
  EXPECT_EQ(all[0]["streamUrl"], "/api/dash/m1/manifest.mpd");
  // The year comes from `extra_json`, whose text has to end up as ordinary members of the item's
  // own object.
  EXPECT_EQ(all[0]["year"], 1999);
  EXPECT_EQ(all[0]["mediaType"], "movie");
  EXPECT_TRUE(all[1]["mediaType"].is_null());
  EXPECT_EQ(all[2]["streamUrl"], "/elsewhere");

  struct ListCase {
    std::string path;
    unsigned status;
    std::vector<std::string> ids;
  };
  // The ids are compared only for status 200. An empty id and "a%2Fb", which decodes to "a/b",
  // must both miss. "night" finds "Night Train" and "Night Owl", so case is ignored, and an empty
  // query matches everything. The last query decodes to the single value "a b&c=d": its escaped
  // separators must not split it into two parameters.
  const std::vector<ListCase> lists = {
      {"/api/libraries/movies/media", 200, {"m1", "m2"}},
      {"/api/libraries/a%20b/media", 200, {"s1"}},
      {"/api/libraries/nope/media", 404, {}},
      {"/api/libraries//media", 404, {}},
      {"/api/libraries/a%2Fb/media", 404, {}},
      {"/api/search/media?q=night", 200, {"m1", "s1"}},
      {"/api/search/media?q=", 200, {"m1", "m2", "s1"}},
      {"/api/search/media?q=a%20b%26c%3Dd", 200, {}},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.path);
    const Answer a = client.get(base + c.path);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (a.status == 200) {
      EXPECT_EQ(ids_of(a.body), c.ids);
    }
  }
  EXPECT_EQ(client.get(base + "/api/dash/m1/manifest.mpd").status, 200u);
  EXPECT_EQ(client.get(base + "/api/dash/zz/manifest.mpd").status, 404u);
  EXPECT_EQ(client.get(base + "/api/unknown").status, 404u);

  // The log holds every request as it came.
  const auto log = server.requests();
  ASSERT_GE(log.size(), 14u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/health");
  EXPECT_FALSE(log[0].authorization.has_value());
  EXPECT_FALSE(log[0].tls);
  EXPECT_EQ(log[0].http_version, "HTTP/1.1");
  EXPECT_GE(log[0].connection, 1u);
  // The query is logged raw, with its escapes, while the path is logged decoded: "a%20b" in the
  // URL is looked up below as "a b".
  const auto search = std::find_if(log.begin(), log.end(), [](const Request& r) { return r.query == "q=a%20b%26c%3Dd"; });
  ASSERT_NE(search, log.end());
  EXPECT_EQ(search->path, "/api/search/media");
  const auto spaced = std::find_if(log.begin(), log.end(), [](const Request& r) { return r.path == "/api/libraries/a b/media"; });
  EXPECT_NE(spaced, log.end());
}

// Follows the token rule through its states: open lists before pairing, still open after failed
// attempts, and closed to requests without the issued token once pairing succeeds.
TEST(FakeMediaServer, PairingIssuesTheTokenThatTheListsThenRequire) {
  FakeMediaServer server;
  server.set_libraries(two_libraries());
  server.set_pairing("1234", "tok-1");
  Client client;
  const std::string base = server.base_url();
  EXPECT_EQ(client.get(base + "/api/libraries").status, 200u);  // nothing required before pairing

  struct PairCase {
    const char* what;
    const char* method;
    std::string body;
    unsigned status;
  };
  // A well-formed request with the wrong code is 403, a body that cannot be understood is 400, and
  // a wrong method is 405, so a client can tell a mistyped code from a broken call.
  const std::vector<PairCase> cases = {
      {"wrong code", "POST", R"({"code":"9999","deviceName":"Vorn"})", 403},
      {"not JSON", "POST", "code=1234", 400},
      {"code not a string", "POST", R"({"code":1234})", 400},
      {"not a POST", "GET", "", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(client.send(c.method, base + "/api/pair/complete", {}, c.body).status, c.status);
  }
  EXPECT_EQ(client.get(base + "/api/libraries").status, 200u);  // a failed pairing sets no token

  const Answer paired = client.send("POST", base + "/api/pair/complete", {}, R"({"code":"1234","deviceName":"Desk"})");
  ASSERT_EQ(paired.status, 200u);
  // Comparing parsed values ignores member order and spacing. Over plain HTTP the pairing answer
  // reports the pin as an empty string, whereas "/api/info" reports null.
  EXPECT_EQ(json::parse(paired.body), json::parse(R"({"token":"tok-1","certSha256":""})"));

  // `require_token` was not called: the successful pairing alone must have switched the check on.
  EXPECT_EQ(client.get(base + "/api/libraries").status, 401u);
  EXPECT_EQ(client.get(base + "/api/media", {{"Authorization", "Bearer wrong"}}).status, 401u);
  EXPECT_EQ(client.get(base + "/api/libraries", {{"Authorization", "Bearer tok-1"}}).status, 200u);
  EXPECT_EQ(client.get(base + "/health").status, 200u);
  EXPECT_EQ(client.get(base + "/api/info").status, 200u);

  const auto attempts = server.pairing_attempts();
  // Five pairing calls were made, but only those with a readable string code count as attempts:
  // the wrong code and the right one. The two malformed bodies and the GET leave no entry.
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0], std::make_pair(std::string("9999"), std::string("Vorn")));
  EXPECT_EQ(attempts[1], std::make_pair(std::string("1234"), std::string("Desk")));
  const auto log = server.requests();
  // Comparing an empty optional with a string gives false, so requests without the header are
  // passed over.
  const auto right = std::find_if(log.begin(), log.end(), [](const Request& r) { return r.authorization == "Bearer tok-1"; });
  ASSERT_NE(right, log.end());
  EXPECT_EQ(right->path, "/api/libraries");
  const auto wrong = std::find_if(log.begin(), log.end(), [](const Request& r) { return r.authorization == "Bearer wrong"; });
  EXPECT_NE(wrong, log.end());
}

TEST(FakeMediaServer, InfoFollowsTheSettings) {
  FakeMediaServer server;
  Info legacy;
  legacy.id = "old";
  // An unset protocol must be left out of the JSON altogether, not sent as null; the check below
  // is on the member's absence.
  legacy.server_api_protocol.reset();
  legacy.playback_protocol = 3;
  // A pin set by hand is sent exactly as given, upper case and colon included, even over plain
  // HTTP where the default would be null.
  legacy.cert_sha256 = "AB:CD";
  server.set_info(legacy);
  Client client;
  const json info = json::parse(client.get(server.base_url() + "/api/info").body);
  EXPECT_EQ(info["id"], "old");
  EXPECT_FALSE(info.contains("serverApiProtocol"));
  EXPECT_EQ(info["playbackProtocol"], 3);
  EXPECT_EQ(info["certSha256"], "AB:CD");
}

TEST(FakeMediaServer, ServesHttpsWithTheTestCertificateAndLogsTheHandshake) {
  test_support::CertificateRequest request;
  request.issued_by_ca = true;
  const auto cert = test_support::make_test_certificate(request);
  FakeMediaServer server({.address = "127.0.0.1", .tls = std::make_pair(cert.chain_pem(), cert.key_pem)});
  // The pin is the digest of the leaf, not of the CA that issued it.
  EXPECT_EQ(server.pin(), cert.leaf_sha256);
  EXPECT_EQ(server.base_url().rfind("https://127.0.0.1:", 0), 0u);

  Client client;
  // By name, so the client sends the server name.
  const std::string base = "https://localhost:" + std::to_string(server.port());
  const Answer health = client.get(base + "/health");
  ASSERT_EQ(health.status, 200u) << health.error;
  EXPECT_EQ(client.seen_pin(), cert.leaf_sha256);
  const json info = json::parse(client.get(base + "/api/info").body);
  EXPECT_EQ(info["tls"], true);
  EXPECT_EQ(info["certSha256"], cert.leaf_sha256);
  const json pair = json::parse(
      client.send("POST", base + "/api/pair/complete", {}, R"({"code":"482913","deviceName":"Vorn"})").body);
  // `set_pairing` was not called, so the code in the request has to match the server's built-in
  // one. Over HTTPS the answer carries the certificate's pin in place of the empty string.
  EXPECT_EQ(pair["certSha256"], cert.leaf_sha256);

  const auto shakes = server.handshakes();
  ASSERT_FALSE(shakes.empty());
  EXPECT_TRUE(shakes[0].ok) << shakes[0].error;
  // TLS server names cannot be IP addresses, which is why the client went to "localhost" although
  // the server is bound to 127.0.0.1.
  EXPECT_EQ(shakes[0].sni, "localhost");
  EXPECT_EQ(shakes[0].alpn, "http/1.1");
  EXPECT_TRUE(shakes[0].tls_version == "TLS 1.2" || shakes[0].tls_version == "TLS 1.3") << shakes[0].tls_version;
  const auto log = server.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log[0].tls);
  // Both logs number connections alike, so a request can be traced to the handshake that carried
  // it.
  EXPECT_EQ(log[0].connection, shakes[0].connection);
}

// A raw TLS client that offers `protocols`, and that writes its hello
// `hello_after` its connection is made; the protocol agreed, or the
// handshake's error.
std::string handshake_offering(const FakeMediaServer& server, const std::vector<const char*>& protocols,
                               bool reject_certificate = false, std::chrono::milliseconds hello_after = 0ms) {
  // Does the handshake by hand instead of through libsoup, so the caller chooses the protocols
  // offered and no HTTP request follows. The result is the agreed protocol, "(none)", or text
  // starting with "connect: " or "error: ".
  GSocketClient* sc = g_socket_client_new();
  GError* error = nullptr;
  GSocketConnection* tcp =
      g_socket_client_connect_to_host(sc, server.address().c_str(), server.port(), nullptr, &error);
  g_object_unref(sc);
  if (tcp == nullptr) {
    std::string why = error->message;
    g_error_free(error);
    return "connect: " + why;
  }
  // This name is only what the client claims to be looking for, and is sent as the server name.
  // The TCP connection already exists, so "media.test" is not looked up.
  GSocketConnectable* identity = g_network_address_new("media.test", server.port());
  GIOStream* tls = g_tls_client_connection_new(G_IO_STREAM(tcp), identity, &error);
  g_object_unref(identity);
  std::vector<const char*> list = protocols;
  // GLib takes the protocols as a null-terminated array, so the terminator goes on a copy of the
  // caller's list.
  list.push_back(nullptr);
  g_tls_connection_set_advertised_protocols(G_TLS_CONNECTION(tls), list.data());
  // The test certificate fails normal verification, so this handler decides: FALSE makes the
  // client abort the handshake, TRUE lets it go on. The unary plus turns each lambda into a plain
  // function pointer, which the cast needs.
  g_signal_connect(tls, "accept-certificate",
                   reject_certificate ? G_CALLBACK(+[](GTlsConnection*, GTlsCertificate*, GTlsCertificateFlags) -> gboolean { return FALSE; })
                                      : G_CALLBACK(+[](GTlsConnection*, GTlsCertificate*, GTlsCertificateFlags) -> gboolean { return TRUE; }),
                   nullptr);
  // The TCP connection is up but no TLS byte has been written yet, so during this pause the server
  // faces a silent client.
  std::this_thread::sleep_for(hello_after);
  std::string out;
  if (g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, &error)) {
    const char* agreed = g_tls_connection_get_negotiated_protocol(G_TLS_CONNECTION(tls));
    out = agreed != nullptr ? agreed : "(none)";
  } else {
    out = std::string("error: ") + error->message;
    g_clear_error(&error);
  }
  g_io_stream_close(tls, nullptr, nullptr);
  g_object_unref(tls);
  g_object_unref(tcp);
  return out;
}

// The handshake log once it has `count` entries. The server logs a
// handshake on its own thread after it has read the client's last message
// (for a refusal, the alert), which a loaded machine can delay by seconds;
// the wait ends as soon as they are there.
std::vector<Handshake> handshakes_logged(const FakeMediaServer& server, std::size_t count) {
  // Each pass takes a fresh copy of the log before looking at the clock, so the last copy is the
  // one returned. After a time-out it may hold fewer than `count` entries, so callers must check
  // the size.
  std::vector<Handshake> shakes;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       (shakes = server.handshakes()).size() < count && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  return shakes;
}

TEST(FakeMediaServer, HandshakeLogShowsOfferedAndAgreedProtocolsAndRefusals) {
  const auto cert = test_support::make_test_certificate();
  FakeMediaServer server({.tls = std::make_pair(cert.chain_pem(), cert.key_pem), .alpn = {"h2", "http/1.1"}});
  EXPECT_EQ(handshake_offering(server, {"h2", "http/1.1"}), "h2");
  EXPECT_EQ(handshake_offering(server, {"http/1.1"}), "http/1.1");
  // `rfind` with position 0 is a prefix test: only the start of the text is fixed, as the rest is
  // the TLS library's own wording.
  EXPECT_EQ(handshake_offering(server, {"http/1.1"}, true).rfind("error: ", 0), 0u);

  const std::vector<Handshake> shakes = handshakes_logged(server, 3);
  ASSERT_EQ(shakes.size(), 3u);
  EXPECT_EQ(shakes[0].offered_alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(shakes[0].sni, "media.test");
  EXPECT_EQ(shakes[0].alpn, "h2");
  EXPECT_EQ(shakes[1].alpn, "http/1.1");
  EXPECT_FALSE(shakes[2].ok);
  EXPECT_FALSE(shakes[2].error.empty());
  // These clients stop after the handshake, so a handshake by itself must not create an entry in
  // the request log.
  EXPECT_TRUE(server.requests().empty());
}

// A client may connect well before it writes its hello (it sets up its TLS
// side in between, which a loaded machine stretches): the log still shows
// what the hello offered.
TEST(FakeMediaServer, HandshakeLogReadsAHelloThatComesLate) {
  const auto cert = test_support::make_test_certificate();
  FakeMediaServer server({.tls = std::make_pair(cert.chain_pem(), cert.key_pem), .alpn = {"h2", "http/1.1"}});
  EXPECT_EQ(handshake_offering(server, {"h2", "http/1.1"}, false, 2s), "h2");
  const std::vector<Handshake> shakes = handshakes_logged(server, 1);
  ASSERT_EQ(shakes.size(), 1u);
  EXPECT_TRUE(shakes[0].ok) << shakes[0].error;
  EXPECT_EQ(shakes[0].sni, "media.test");
  EXPECT_EQ(shakes[0].offered_alpn, (std::vector<std::string>{"h2", "http/1.1"}));
}

TEST(FakeMediaServer, FaultsOnDemand) {
  FakeMediaServer server;
  server.set_libraries(two_libraries());
  const std::string base = server.base_url();
  struct Case {
    const char* what;
    Fault fault;
    unsigned status;      // 0: no answer expected
    std::string body;     // expected body, when answered
  };
  // The trickled body is 12 bytes, one every 5 ms, so it takes about 60 ms and ends well inside
  // the client's 5 second time-out.
  const std::vector<Case> cases = {
      {"status and body", Fault::respond(503, "busy"), 503, "busy"},
      {"bad body with a success status", Fault::respond(200, "<html>not json"), 200, "<html>not json"},
      {"redirect", Fault::respond(302, "", {{"Location", "http://127.0.0.9:1/x"}}), 302, ""},
      {"trickle", Fault::trickle(R"([{"id":"t"}])", 5ms), 200, R"([{"id":"t"}])"},
      {"drop", Fault::drop(), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Setting a fault on a path that already has one replaces it, so the cases need no clearing in
    // between.
    server.set_fault("/api/libraries", c.fault);
    // A new client for each case means that no connection kept alive by an earlier one is reused.
    Client client;
    // The redirect is not followed, so its status is seen.
    SoupMessage* msg = client.prepare("GET", base + "/api/libraries", {}, {});
    soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
    GError* error = nullptr;
    GBytes* bytes = soup_session_send_and_read(client.session(), msg, nullptr, &error);
    if (c.status == 0) {
      EXPECT_EQ(bytes, nullptr);
      EXPECT_NE(error, nullptr);
    } else {
      ASSERT_NE(bytes, nullptr) << error->message;
      EXPECT_EQ(soup_message_get_status(msg), c.status);
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      EXPECT_EQ(std::string(data != nullptr ? data : "", size), c.body);
      if (c.status == 302) {
        EXPECT_STREQ(soup_message_headers_get_one(soup_message_get_response_headers(msg), "Location"),
                     "http://127.0.0.9:1/x");
      }
    }
    if (bytes != nullptr) g_bytes_unref(bytes);
    g_clear_error(&error);
    g_object_unref(msg);
  }

  // A fault for a number of requests, then the normal answer again.
  server.set_fault("/health", [] {
    Fault f = Fault::respond(500, "down");
    // The fault is used up by one request: the first GET below gets 500 and the second gets the
    // normal 200.
    f.times = 1;
    return f;
  }());
  Client client;
  EXPECT_EQ(client.get(base + "/health").status, 500u);
  EXPECT_EQ(client.get(base + "/health").status, 200u);

  // A body that never ends: the client reads as much as it likes.
  server.set_fault("/api/media", Fault::endless("[{},"));
  const std::string start = client.read_start(base + "/api/media", 1 << 20);
  // The chunk is 4 bytes long, so 1 MiB is 262144 repeats of it; the first 8 bytes checked next
  // are two of them.
  EXPECT_EQ(start.size(), 1u << 20);
  EXPECT_EQ(start.substr(0, 8), "[{},[{},");

  // An answer that never comes: only the client's own time-out ends it.
  server.set_fault("/api/info", Fault::hang());
  // A separate client with a 1 second time-out keeps this step short, since waiting is the only
  // way it can end.
  Client impatient(1);
  const Answer hung = impatient.get(base + "/api/info");
  EXPECT_EQ(hung.status, 0u);
  EXPECT_FALSE(hung.error.empty());

  server.clear_faults();
  EXPECT_EQ(client.get(base + "/api/info").status, 200u);
}

// Runs the context of the test's thread until `done` or the limit.
bool spin_until(GMainContext* context, const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    g_main_context_iteration(context, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// An event-stream client on the test's own main context.
struct StreamClient {
  GMainContext* context = g_main_context_new();
  SoupSession* session = nullptr;
  SoupWebsocketConnection* ws = nullptr;
  bool finished = false;  // the connect attempt ended
  std::string error;
  unsigned refused_status = 0;
  std::vector<std::string> messages;
  bool closed = false;
  unsigned short close_code = 0;

  explicit StreamClient(const std::string& url, std::chrono::milliseconds wait = 5s) {
    // Pushed before the session is created so that the asynchronous connect and the stream's
    // signals are delivered on this context. The default contexts form a stack per thread, so
    // clients must be destroyed on the same thread, in reverse order of creation.
    g_main_context_push_thread_default(context);
    session = soup_session_new();
    SoupMessage* msg = soup_message_new("GET", url.c_str());
    soup_session_websocket_connect_async(
        session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer p) {
          auto* self = static_cast<StreamClient*>(p);
          GError* err = nullptr;
          self->ws = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &err);
          if (self->ws == nullptr) {
            self->error = err->message;
            g_error_free(err);
          } else {
            // Connected inside the callback that delivers the connection, before the context can
            // dispatch anything more, so a greeting sent as the stream opens is not missed.
            g_signal_connect(self->ws, "message", G_CALLBACK(&StreamClient::on_message), self);
            g_signal_connect(self->ws, "closed", G_CALLBACK(&StreamClient::on_closed), self);
          }
          self->finished = true;
        },
        this);
    // If `wait` runs out first, `finished` stays false and `ws` null. That is how a server that
    // hangs differs from one that refuses, where `finished` is true.
    spin_until(context, [&] { return finished; }, wait);
    refused_status = soup_message_get_status(msg);
    g_object_unref(msg);
  }
  ~StreamClient() {
    if (ws != nullptr) {
      // The handlers go first because others may still hold a reference to the connection, and a
      // late signal would then reach a destroyed object.
      g_signal_handlers_disconnect_by_data(ws, this);
      g_object_unref(ws);
    }
    g_object_unref(session);
    // Runs whatever is ready while the members still exist, since a pending connect callback
    // writes through `this`. It has to come before the context is popped and released.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  static void on_message(SoupWebsocketConnection*, gint type, GBytes* data, gpointer p) {
    if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
    gsize size = 0;
    const auto* d = static_cast<const char*>(g_bytes_get_data(data, &size));
    static_cast<StreamClient*>(p)->messages.emplace_back(d, size);
  }
  static void on_closed(SoupWebsocketConnection* ws, gpointer p) {
    auto* self = static_cast<StreamClient*>(p);
    self->closed = true;
    self->close_code = soup_websocket_connection_get_close_code(ws);
  }
};

TEST(FakeMediaServer, EventStreamSendsWhatTheTestScripts) {
  const auto cert = test_support::make_test_certificate();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Options options;
    if (tls) options.tls = std::make_pair(cert.chain_pem(), cert.key_pem);
    FakeMediaServer server(options);
    // The greeting goes out as a stream opens, so it must be set before the client connects.
    server.set_event_greeting({R"({"type":"connected"})"});
    std::string url = server.base_url() + "/api/ws/events";
    url.replace(0, 4, "ws");  // http -> ws, https -> wss
    {
      StreamClient client(url);
      if (tls) {
        // The client's own trust refuses the test certificate: the server
        // logs a failed handshake and no upgrade. The client can see its
        // refusal before the server's thread has logged the handshake.
        EXPECT_EQ(client.ws, nullptr);
        ASSERT_TRUE(spin_until(client.context, [&] { return !server.handshakes().empty(); }));
        EXPECT_FALSE(server.handshakes().back().ok);
        continue;
      }
      ASSERT_NE(client.ws, nullptr) << client.error;
      // The client can see the upgrade succeed before the server's thread has counted the stream;
      // without this wait the counts below could come up short.
      ASSERT_TRUE(server.wait_for_event_streams(1, 5s));
      EXPECT_TRUE(spin_until(client.context, [&] { return client.messages.size() == 1; }));
      EXPECT_EQ(server.send_event(R"({"type":"libraryChanged","action":"added","libraryId":"1","timestamp":1})"), 1u);
      EXPECT_TRUE(spin_until(client.context, [&] { return client.messages.size() == 2; }));
      EXPECT_EQ(client.messages[0], R"({"type":"connected"})");
      // In the text {"type":"libraryChanged", the value starts at index 9, after the brace, the
      // quoted key, the colon and the opening quote.
      EXPECT_EQ(client.messages[1].find("libraryChanged"), 9u);
      EXPECT_EQ(server.open_event_streams(), 1u);
      // 4000 differs from the default of 1001, so finding it on the client shows that the chosen
      // code travelled in the close frame.
      EXPECT_EQ(server.close_event_streams(4000), 1u);
      EXPECT_TRUE(spin_until(client.context, [&] { return client.closed; }));
      EXPECT_EQ(client.close_code, 4000);
    }
    // The upgrade request is logged like any other.
    const auto log = server.requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].path, "/api/ws/events");
    EXPECT_FALSE(log[0].authorization.has_value());
    // Header names are case-insensitive, so the lookup must not depend on how the client spelled
    // this one.
    const auto upgrade = std::find_if(log[0].headers.begin(), log[0].headers.end(), [](const auto& h) {
      return g_ascii_strcasecmp(h.first.c_str(), "Upgrade") == 0;
    });
    EXPECT_NE(upgrade, log[0].headers.end());
  }
}

TEST(FakeMediaServer, EventStreamCanRefuseHangOrBeCut) {
  FakeMediaServer server;
  std::string url = server.base_url() + "/api/ws/events";
  url.replace(0, 4, "ws");
  server.set_event_stream_mode(EventStreamMode::kRefuse);
  {
    StreamClient refused(url);
    EXPECT_EQ(refused.ws, nullptr);
    EXPECT_EQ(refused.refused_status, 503u);
  }
  server.set_event_stream_mode(EventStreamMode::kHang);
  {
    StreamClient hung(url, 500ms);  // gives up when its wait ends
    EXPECT_EQ(hung.ws, nullptr);
    // Still unfinished after 500 ms, where the refusal above completed with a 503.
    EXPECT_EQ(hung.finished, false);
  }
  server.set_event_stream_mode(EventStreamMode::kAccept);
  StreamClient client(url);
  ASSERT_NE(client.ws, nullptr) << client.error;
  EXPECT_TRUE(server.wait_for_event_streams(1, 5s));
  EXPECT_EQ(server.drop_event_streams(), 1u);
  EXPECT_TRUE(spin_until(client.context, [&] { return client.closed; }));
  // The drop runs on the server's thread and returns once done, so the count can be checked
  // without waiting. Sending to no streams is not an error and reports 0.
  EXPECT_EQ(server.open_event_streams(), 0u);
  EXPECT_EQ(server.send_event("{}"), 0u);
}

TEST(FakeMediaServer, RefusesAnAddressOffLoopback) {
  // An address outside 127.x.y.z is refused unless `allow_non_loopback` is set, and text that is
  // no address fails with the same exception type.
  EXPECT_THROW(FakeMediaServer({.address = "192.0.2.1"}), std::runtime_error);
  EXPECT_THROW(FakeMediaServer({.address = "not-an-address"}), std::runtime_error);
}

TEST(FakeMediaServer, StopsWithConnectionsStillOpen) {
  auto server = std::make_unique<FakeMediaServer>();
  server->set_fault("/api/info", Fault::hang());
  // 1000 bytes at 50 ms each take about 50 seconds, so this answer is still in progress when the
  // server is stopped.
  server->set_fault("/api/media", Fault::trickle(std::string(1000, 'x'), 50ms));
  // The URL is copied into the lambda on this thread before the new one starts, so neither client
  // thread touches the server object that is destroyed below.
  std::thread waiting([base = server->base_url()] {
    Client client(30);
    (void)client.get(base + "/api/info");
  });
  std::thread trickled([base = server->base_url()] {
    Client client(30);
    (void)client.get(base + "/api/media");
  });
  // Both requests must have reached the server before it is stopped, or the test would not cover
  // connections that are open in the middle of an answer.
  ASSERT_TRUE(server->wait_for_request("GET", "/api/info", 5s));
  ASSERT_TRUE(server->wait_for_request("GET", "/api/media", 5s));
  server.reset();  // closes both connections; the clients see an error
  // The joins return once each client has seen its connection end, which the stop should bring
  // about well before the 30 second time-out.
  waiting.join();
  trickled.join();
}

}  // namespace
}  // namespace vorn::fake_media_server
