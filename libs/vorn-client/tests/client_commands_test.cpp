// The client commands against the fake media server: pairing and the pinned
// session on 127.0.0.2, the plain fallback on 127.0.0.1, the protocol gate
// both ways, lists and their texts, overlapping selections (a newer one
// neither waits for an older one nor is undone by it), and where the token
// goes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "client_test_support.hpp"
#include "ticket_tls_front.hpp"
#include "vorn/runtime/limits.hpp"

namespace vorn::client_tests {
namespace {

namespace fms = fake_media_server;

constexpr const char* kRemote = "127.0.0.2";  // not one of the loopback names: the pinned path

// Keys in `extra` are laid over the server's own address, so a test can add a token or pin and
// could also replace the host or port.
Json select_args(const fms::FakeMediaServer& server, Json extra = Json::object()) {
  Json args = {{"host", server.address()}, {"port", server.port()}};
  for (auto& [k, v] : extra.items()) args[k] = v;
  return args;
}

// Keeps the order of the keys as they stand in the object, so comparing the result checks order as
// well as presence.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Follows one pairing from the code to the disconnect. The token must go out with the ordinary
// requests, while the pairing request and the event stream carry none, and the whole exchange must
// run over TLS.
TEST(ClientPairing, PinnedSessionCarriesTheTokenAndTheEventStreamDoesNot) {
  auto server = https_server(kRemote);
  server->set_pairing("1234", "tok-1");
  ClientApp app;
  auto paired = app.call("pair_server", {{"host", kRemote}, {"port", server->port()}, {"code", "1234"}});
  ASSERT_TRUE(paired.ok) << paired.value.dump();
  // The reply is the server's description with the token added as the last key.
  EXPECT_EQ(keys_of(paired.value), (std::vector<std::string>{"id", "name", "version", "host", "port",
                                                             "serverApiProtocol", "playbackProtocol", "tls",
                                                             "certSha256", "token"}));
  EXPECT_EQ(paired.value["certSha256"], server->pin());
  EXPECT_EQ(paired.value["token"], "tok-1");
  EXPECT_EQ(paired.value["host"], kRemote);  // as the client reached it, not as the server says
  EXPECT_EQ(paired.value["port"], server->port());
  EXPECT_EQ(paired.value["tls"], true);
  // No deviceName was passed, so "Vorn" is the name the client sends by default.
  EXPECT_EQ(server->pairing_attempts(), (std::vector<std::pair<std::string, std::string>>{{"1234", "Vorn"}}));

  auto libraries = app.call("list_libraries");
  ASSERT_TRUE(libraries.ok) << libraries.value.dump();
  auto media = app.call("list_media", {{"libraryId", nullptr}});
  ASSERT_TRUE(media.ok) << media.value.dump();
  // The event streams are opened apart from the calls above. Without this wait, the loop below
  // could run before their requests are logged and never check them.
  ASSERT_TRUE(server->wait_for_event_streams(2, 5s));  // the pairing session's and the paired one's

  for (const auto& r : server->requests()) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_TRUE(r.tls);
    if (r.path == "/api/pair/complete" || r.path == "/api/ws/events") {
      EXPECT_FALSE(r.authorization.has_value());
    } else {
      EXPECT_EQ(r.authorization, "Bearer tok-1");
    }
  }
  auto session = app.call("get_session");
  ASSERT_TRUE(session.ok);
  EXPECT_EQ(session.value["status"], "connected");
  EXPECT_EQ(session.value["selected"]["id"], "fake-server-1");
  ASSERT_TRUE(app.call("disconnect_server").ok);
  // Comparing the dumped text also shows that "selected" stays in the answer as null rather than
  // disappearing.
  EXPECT_EQ(app.call("get_session").value.dump(), R"({"status":"disconnected","selected":null})");
}

// Three kinds of failure have their own text: a refusing status, a 200 whose body cannot be used,
// and a connection that breaks. One client goes through the whole table, so a failed pairing must
// also leave it able to try again.
TEST(ClientPairing, FailuresAreTold) {
  struct Case {
    fms::Fault fault;
    std::string text;
  };
  // The fourth row is valid JSON but lacks certSha256, and gets the same text as a body that is
  // not JSON. In the first three rows the status decides, whatever the body holds.
  const Case table[] = {
      {fms::Fault::respond(400, "{}"), "Pairing failed: pairing rejected"},
      {fms::Fault::respond(403), "Pairing failed: pairing rejected"},
      {fms::Fault::respond(599), "Pairing failed: pairing rejected"},
      {fms::Fault::respond(200, "{\"token\":\"t\"}"), "Pairing failed: pairing response"},
      {fms::Fault::respond(200, "<html>"), "Pairing failed: pairing response"},
      {fms::Fault::drop(), "Pairing failed: pairing request failed"},
  };
  auto server = https_server(kRemote);
  ClientApp app;
  for (const auto& c : table) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.fault.status));
    server->set_fault("/api/pair/complete", c.fault);
    auto r = app.call("pair_server",
                      {{"host", kRemote}, {"port", server->port()}, {"code", "x"}, {"deviceName", "Desk"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.text);
  }
  // The loop keeps the last match. The rows send the same code and device name, so it does not
  // matter which attempt is compared.
  std::optional<fms::Request> last_pairing;
  for (const auto& r : server->requests())
    if (r.path == "/api/pair/complete") last_pairing = r;
  ASSERT_TRUE(last_pairing.has_value());
  EXPECT_EQ(last_pairing->body, R"({"code":"x","deviceName":"Desk"})");
  EXPECT_FALSE(any_authorization(*server));
  EXPECT_EQ(app.call("get_session").value["status"], "disconnected");
}

// The pairing itself succeeds, and the client then has a token and a pin that the server's
// certificate does not meet. The connection has to fail before a request with the token is sent.
TEST(ClientPairing, APinThatDoesNotMatchSendsNoToken) {
  auto server = https_server(kRemote);
  server->set_pairing("1234", "tok-1", std::string(64, 'f'));  // reports someone else's certificate
  ClientApp app;
  auto r = app.call("pair_server", {{"host", kRemote}, {"port", server->port()}, {"code", "1234"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Pairing failed: Failed to connect to server");
  EXPECT_FALSE(any_authorization(*server));
}

// An impostor took over a paired server's address with another certificate,
// behind a TLS front that issues session tickets as real servers do. An
// unpinned connection there first (a pairing attempt, a "Connect" without
// pairing data) leaves a ticket; the pinned connection after it resumes
// that session, and must still check the pin before any token goes out.
TEST(ClientSelect, AResumedSessionStillChecksThePin) {
  // Both certificates are made for the same address, so the name cannot tell the servers apart.
  // The test rests on the two having different hashes.
  const test_support::TestCertificate paired = certificate_for(kRemote);
  const test_support::TestCertificate impostor_cert = certificate_for(kRemote);
  // The server behind the front speaks plain HTTP, as TLS ends at the front. Its log therefore
  // shows any token that got through the handshake.
  auto impostor = plain_server(kRemote);
  impostor->set_pairing("1234", "tok-new", paired.leaf_sha256);  // reports the paired server's pin
  fms::TicketTlsFront front(kRemote, impostor->port(), impostor_cert.cert_pem, impostor_cert.key_pem);
  ClientApp app;
  const Json at_front = {{"host", kRemote}, {"port", front.port()}};
  struct Case {
    std::string name;
    std::string command;
    Json extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a pinned select", "select_server", {{"token", "tok"}, {"certSha256", paired.leaf_sha256}},
       "Connection failed: Failed to connect to server"},
      {"pairing whose reply reports another certificate", "pair_server", {{"code", "1234"}},
       "Pairing failed: Failed to connect to server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto unpinned = app.call("select_server", Json{{"host", kRemote}, {"port", front.port()}, {"useTls", true}});
    // This has to succeed, since a failed connection would leave no ticket for the pinned one to
    // resume.
    ASSERT_TRUE(unpinned.ok) << unpinned.value.dump();
    ASSERT_TRUE(impostor->wait_for_event_streams(1, 5s));
    // Taken once the unpinned session is up, so that the check below looks for a resumption after
    // this point.
    const int resumed = front.resumed();
    Json args = at_front;
    for (auto& [k, v] : c.extra.items()) args[k] = v;
    auto r = app.call(c.command, args);
    ASSERT_FALSE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, c.error);
    // Without a resumed handshake the refusal above would prove nothing about resumption, as a
    // full handshake also checks the certificate. The count may lag behind the client's answer,
    // hence the wait.
    EXPECT_TRUE(wait_until([&] { return front.resumed() > resumed; })) << "no handshake resumed a ticket";
    EXPECT_FALSE(any_authorization(*impostor));
  }
}

// Away from the loopback address a token needs a pin. The first three rows show that useTls set to
// false, left out or set to true makes no difference to that, and the last that a connection
// without a token needs no pin.
TEST(ClientSelect, TokenRulesAndThePinnedPath) {
  auto server = https_server(kRemote);
  ClientApp app;
  const std::string refusal = "Connection failed: Refusing to send the session token to 127.0.0.2 without a pinned "
                              "certificate; pair with the server again";
  struct Case {
    Json extra;
    std::string error;  // empty: connects
  };
  const Case table[] = {
      {{{"token", "tok"}, {"useTls", false}}, refusal},
      {{{"token", "tok"}}, refusal},
      {{{"token", "tok"}, {"useTls", true}}, refusal},
      {{{"token", "tok"}, {"certSha256", std::string(64, '0')}}, "Connection failed: Failed to connect to server"},
      {{{"token", "tok"}, {"certSha256", server->pin()}}, ""},
      {{{"useTls", true}}, ""},  // no token: any certificate will do
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.extra.dump());
    // Drops the requests of earlier rows, so that the checks below see what this row sent and
    // nothing else.
    server->clear_logs();
    auto r = app.call("select_server", select_args(*server, c.extra));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(r.value["tls"], true);
      // For the row without a token the expectation turns round: no request may carry an
      // authorization at all.
      bool token_sent = c.extra.contains("token");
      for (const auto& q : server->requests())
        if (q.path != "/api/ws/events") { EXPECT_EQ(q.authorization.has_value(), token_sent) << q.path; }
    } else {
      ASSERT_FALSE(r.ok);
      EXPECT_EQ(r.value, c.error);
      EXPECT_FALSE(any_authorization(*server));
    }
  }
  // A refused selection leaves the session before it in place.
  EXPECT_EQ(app.call("get_session").value["status"], "connected");
}

// On the loopback address the client ends up on plain HTTP even though TLS was asked for, and
// neither sends the token nor holds to the pin. The reply's "tls" tells which of the two attempts
// won.
TEST(ClientSelect, ThisMachineFallsBackPlainThenTlsWithoutTokenOrPin) {
  // TLS against a plain server waits for an answer that never comes.
  rt::ScopedLimitOverride fast(client::kRequestDeadline, 1s);
  auto server = plain_server("127.0.0.1");
  ClientApp app;
  auto r = app.call("select_server", select_args(*server, {{"token", "tok"}, {"certSha256", "ab"}, {"useTls", true}}));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["tls"], false);
  EXPECT_EQ(r.value["host"], "127.0.0.1");
  EXPECT_FALSE(any_authorization(*server));
  // The same server too old: through the fallback a plain text, both tries named.
  fms::Info old = server->info();
  // One below the client's 5, so the plain attempt gets an answer and is refused by the protocol
  // check, while the TLS attempt fails to connect.
  old.server_api_protocol = 4;
  server->set_info(old);
  // The refusal comes as readable text that names both attempts, unlike the JSON object with a
  // code in the protocol test below.
  auto refused = app.call("select_server", select_args(*server));
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value,
            "Connection failed: HTTP failed (Server is too old for this client (client 5, server 4). Update Vorn on "
            "the host machine.); TLS failed (Failed to connect to server)");
}

// The client speaks version 5 of both protocols. A lower or higher number from the server is
// refused with a code and a message, while a missing number is let through.
TEST(ClientSelect, ProtocolGateBothWaysAndTheLegacyHost) {
  auto server = https_server(kRemote);
  ClientApp app;
  testing::LogCapture log;
  struct Case {
    std::optional<std::uint32_t> api, playback;
    std::string rejection;  // empty: accepted
  };
  // The message quotes the number that failed: in the third row the API matches at 5, and the
  // playback protocol's 3 is what the text shows as the server's.
  const Case table[] = {
      {4, 5, R"({"code":"server-too-old","message":"Server is too old for this client (client 5, server 4). Update Vorn on the host machine."})"},
      {6, 5, R"({"code":"client-too-old","message":"Client is too old for this server (client 5, server 6). Update the Vorn app."})"},
      {5, 3, R"({"code":"server-too-old","message":"Server is too old for this client (client 5, server 3). Update Vorn on the host machine."})"},
      {std::nullopt, 5, ""},
      {5, std::nullopt, ""},
  };
  for (const auto& c : table) {
    fms::Info info = server->info();
    info.server_api_protocol = c.api;
    // Each row sets both numbers, so nothing is carried over from the row before.
    info.playback_protocol = c.playback;
    server->set_info(info);
    auto r = app.call("select_server", select_args(*server, {{"useTls", true}}));
    EXPECT_EQ(r.ok, c.rejection.empty()) << r.value.dump();
    if (!c.rejection.empty()) { EXPECT_EQ(r.value, c.rejection); }
  }
  // Of the five rows, one omits the API number, hence exactly one warning. Leaving out the
  // playback number must not produce this line.
  EXPECT_EQ(log.find("vorn_client::connection", log::Level::Warn,
                     "Server omitted serverApiProtocol — allowing legacy host server=Fake Media Server expected=5")
                .size(),
            1u);
  // Just the row with API 6 makes the client the older side, so the error with this code appears
  // once.
  EXPECT_EQ(log.find("vorn_client::connection", log::Level::Error,
                     "Rejecting server connection due to protocol mismatch code=client-too-old mismatch=ClientTooOld")
                .size(),
            1u);
}

TEST(ClientLists, PathsTextsAndStatuses) {
  auto server = plain_server("127.0.0.1");
  server->set_libraries({{"l1", "Films", "/srv/films", 2, std::nullopt}});
  server->set_media({{.id = "m1", .library_id = "l1", .title = "One", .media_type = "series"}});
  ClientApp app;
  for (const char* command : {"list_libraries", "list_media", "search_media", "get_stream_url"}) {
    // Each command gets the arguments it needs, so the failure can be put down to the missing
    // connection and not to a missing argument.
    Json args = std::string(command) == "search_media" ? Json{{"query", "x"}}
                : std::string(command) == "get_stream_url" ? Json{{"mediaId", "1"}}
                                                           : Json::object();
    auto r = app.call(command, args);
    ASSERT_FALSE(r.ok) << command;
    EXPECT_EQ(r.value, "Not connected to a server") << command;
  }
  ASSERT_TRUE(app.call("select_server", select_args(*server)).ok);

  auto libraries = app.call("list_libraries");
  ASSERT_TRUE(libraries.ok) << libraries.value.dump();
  EXPECT_EQ(libraries.value[0]["item_count"], 2);
  auto media = app.call("list_media", {{"libraryId", "l1"}});
  ASSERT_TRUE(media.ok) << media.value.dump();
  EXPECT_EQ(media.value[0]["mediaType"], "EPISODE");  // the server said "series"
  (void)app.call("list_media", {{"libraryId", "a b/c"}});
  // The id holds a space and a slash, and is compared here in its decoded form. The query below is
  // compared as sent: the space becomes %20, & becomes %26 and = becomes %3D, so none of them can
  // split the query.
  EXPECT_TRUE(server->wait_for_request([](const fms::Request& r) { return r.path == "/api/libraries/a b/c/media"; }, 2s));
  ASSERT_TRUE(app.call("search_media", {{"query", "a b&c=d"}}).ok);
  EXPECT_TRUE(server->wait_for_request([](const fms::Request& r) { return r.query == "q=a%20b%26c%3Dd"; }, 2s));
  auto url = app.call("get_stream_url", {{"mediaId", "a/b"}});
  // The slash in the id is written as %2F; left as it is, it would add a path segment and point to
  // another resource.
  EXPECT_EQ(url.value, (Json{{"url", server->base_url() + "/api/dash/a%2Fb/manifest.mpd"}}));

  struct Case {
    std::string path, command;
    Json args;
    fms::Fault fault;
    std::string text;  // empty: the list comes back
  };
  // Holds just the keys that a Media record requires, so the read also proves that the others may
  // be missing.
  const std::string one_media = R"([{"id":"m","libraryId":"l","title":"T","fileName":"f","fileSize":1,)"
                                R"("addedAt":1,"fileModified":1,"streamUrl":"/s"}])";
  // The body decides and not the status: a 500 with a good list is accepted, and a 404 with HTML
  // fails as unreadable. A dropped connection says "fetch" in its text, an unusable body says
  // "parse", and an empty 302 counts as the latter.
  const Case table[] = {
      {"/api/media", "list_media", Json::object(), fms::Fault::respond(500, one_media), ""},
      {"/api/media", "list_media", Json::object(), fms::Fault::respond(404, "<html>no</html>"),
       "Failed to get media: Failed to parse media items"},
      {"/api/libraries", "list_libraries", Json::object(), fms::Fault::drop(),
       "Failed to get libraries: Failed to fetch libraries"},
      {"/api/libraries", "list_libraries", Json::object(), fms::Fault::respond(200, "[1]"),
       "Failed to get libraries: Failed to parse libraries"},
      {"/api/search/media", "search_media", {{"query", ""}}, fms::Fault::drop(), "Search failed: Failed to search media"},
      {"/api/search/media", "search_media", {{"query", ""}}, fms::Fault::respond(200, "{}"),
       "Search failed: Failed to parse search results"},
      {"/api/libraries/x/media", "list_media", {{"libraryId", "x"}}, fms::Fault::drop(),
       "Failed to get media: Failed to fetch library media"},
      {"/api/media", "list_media", Json::object(), fms::Fault::respond(302, "", {{"Location", "/api/libraries"}}),
       "Failed to get media: Failed to parse media items"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.fault.status));
    // The table uses some paths more than once and others just once, so a fault left over from an
    // earlier row must not remain in place.
    server->clear_faults();
    server->set_fault(c.path, c.fault);
    auto r = app.call(c.command, c.args);
    EXPECT_EQ(r.ok, c.text.empty()) << r.value.dump();
    if (!c.text.empty()) { EXPECT_EQ(r.value, c.text); }
  }
}

// The answer keeps arriving in steps of 50 ms, well within the 300 ms limit. A timeout that
// started afresh with each piece would not fire, so this shows that the deadline covers the whole
// request.
TEST(ClientLists, ARequestThatNeverEndsMeetsTheDeadline) {
  rt::ScopedLimitOverride fast(client::kRequestDeadline, 300ms);
  auto server = plain_server("127.0.0.1");
  ClientApp app;
  ASSERT_TRUE(app.call("select_server", select_args(*server)).ok);
  // Leading spaces are valid in JSON, so this body would read as an empty list if it came in full.
  // The failure can then come from the deadline alone. The fault is set after the selection, which
  // must still succeed.
  server->set_fault("/api/libraries", fms::Fault::trickle(std::string(100, ' ') + "[]", 50ms));
  auto r = app.call("list_libraries");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Failed to get libraries: Failed to fetch libraries");
}

// Preferences may hold secrets, so the log line names their keys without their values.
TEST(ClientPrefs, FixedAnswerAndKeysOnlyInTheLog) {
  testing::LogCapture log;
  ClientApp app;
  ASSERT_TRUE(app.call("set_prefs", {{"prefs", {{"default_quality", "1080p"}, {"secret_token", "s3cr3t"}}}}).ok);
  const auto lines = log.find("Vorn::vorn_client_commands", log::Level::Info, "Saving preferences: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("default_quality"), std::string::npos);
  EXPECT_EQ(lines[0].find("s3cr3t"), std::string::npos);
  EXPECT_EQ(lines[0].find("1080p"), std::string::npos);
  // The answer does not reflect what was just saved: default_quality was sent as "1080p" and reads
  // "auto".
  auto prefs = app.call("get_prefs");
  EXPECT_EQ(prefs.value.dump(),
            R"({"saved_servers":[],"default_quality":"auto","enable_downloads":true,"max_download_storage_mb":10240})");
  EXPECT_EQ(app.call("list_servers").value, Json::array());
  // Started with discovery off: the list stays empty, and the log says why.
  EXPECT_EQ(log.find("Vorn::vorn_client_commands", log::Level::Info, "Local-network discovery is off").size(), 1u);
}

// Two selections run at once, and afterwards the session and the forwarded events must belong to
// the same server. A mix-up would show one server as selected while the page receives the other's
// events.
TEST(ClientSelect, OverlappingSelectionsLeaveSessionAndForwarderOnOneServer) {
  auto first = plain_server("127.0.0.1");
  auto second = https_server(kRemote);
  fms::Info other = second->info();
  // A second id is needed because the session and the source of an event are told apart by it.
  other.id = "fake-server-2";
  second->set_info(other);
  ClientApp app;
  // Which of the two finishes first depends on timing, so several rounds give different orders a
  // chance.
  for (int round = 0; round < 3; ++round) {
    auto a = app.start_call("select_server", select_args(*first));
    auto b = app.start_call("select_server", select_args(*second, {{"useTls", true}}));
    // The newer one is made current; the older one too when it was done
    // before the newer began, else it answers that it was superseded.
    const auto a_reply = a.get();
    EXPECT_TRUE(a_reply.ok || a_reply.value == "Connection failed: superseded by a newer selection") << a_reply.value;
    ASSERT_TRUE(b.get().ok);
    const std::string current = app.call("get_session").value["selected"]["id"];
    // Both servers speak; only the current one's events reach the page.
    fms::FakeMediaServer& serving = current == "fake-server-2" ? *second : *first;
    // An event sent before the stream is open would reach nobody.
    ASSERT_TRUE(wait_until([&] { return serving.open_event_streams() > 0; }));
    // Drops events of the previous round, which could name the other server or end the wait below
    // too early.
    app.app().clear_emitted();
    const std::string event = R"({"type":"scanStarted","libraryId":"r)" + std::to_string(round) + R"("})";
    // Sends in a loop because the forwarder may not be listening yet when the first event goes
    // out. Both servers send the same event, so the source is the one thing that shows where it
    // came from.
    ASSERT_TRUE(wait_until([&] {
      first->send_event(event);
      second->send_event(event);
      return !app.session_events().empty();
    }));
    for (const auto& e : app.session_events()) EXPECT_EQ(e["source"], current);
  }
}

// Takes every connection and never answers (a server that hangs).
class SilentListener {
 public:
  // The port in the zeroed address is 0, which lets the kernel pick a free one. getsockname has to
  // follow bind to learn the number, and the thread starts last, when the socket is ready to
  // accept.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("silent listener");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        std::lock_guard lock(m_);
        // Keeping the descriptor holds the connection open. Closing it would tell the client that
        // the server has gone, which is a different failure from a server that is silent.
        held_.push_back(c);
      }
    });
  }
  // The order matters: the shutdown makes the blocked accept4 fail, which ends the thread, and the
  // join waits for that. Closing the descriptor before the join could let its number be reused
  // while the thread still accepts on it.
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    // No lock is needed, as the thread that filled the list has ended.
    for (int c : held_) ::close(c);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Tests call this while the accept thread may be adding to the list, hence the lock.
  [[nodiscard]] std::size_t accepted() {
    std::lock_guard lock(m_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Declared before the mutex and the list that the thread uses. It is therefore started in the
  // constructor's body, when those exist, and not in an initializer.
  std::thread thread_;
  std::mutex m_;
  std::vector<int> held_;
};

// A selection or pairing waiting on a server that never answers holds up
// nothing: a newer selection of a live server answers while the older one
// still waits, and the older one then answers that it was superseded; the
// newer server stays current.
TEST(ClientSelect, ANewerSelectionNeitherWaitsForAnOlderOneNorIsUndone) {
  // Long enough for the newer selection to finish while the older one still waits, and short
  // enough that the older one ends within the test.
  rt::ScopedLimitOverride deadline{client::kRequestDeadline, std::chrono::milliseconds(3000)};
  SilentListener silent;
  auto live = plain_server("127.0.0.1");
  ClientApp app;
  struct Case {
    const char* command;
    Json args;
    const char* superseded;
  };
  const Case cases[] = {
      {"select_server", {{"host", "127.0.0.1"}, {"port", silent.port()}}, "Connection failed: superseded by a newer selection"},
      {"pair_server", {{"host", "127.0.0.1"}, {"port", silent.port()}, {"code", "1"}}, "Pairing failed: superseded by a newer selection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // One listener serves both cases and keeps its connections, so the wait below looks for an
    // increase and not for a fixed number.
    const std::size_t before = silent.accepted();
    auto older = app.start_call(c.command, c.args);
    // Makes sure the older call is really waiting on its server. Otherwise the newer one might
    // start first, and the test would not cover the overlap.
    ASSERT_TRUE(wait_until([&] { return silent.accepted() > before; })) << "the older call never reached its server";
    auto newer = app.call("select_server", select_args(*live));
    ASSERT_TRUE(newer.ok) << newer.value.dump();
    // A zero wait that times out means that the older call has not answered yet, so the newer one
    // finished without it.
    EXPECT_EQ(older.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the newer one waited";
    // Blocks until the older call gives up. The session is checked after that, because the older
    // call's late end is the moment at which it could undo the newer selection.
    const auto old_reply = older.get();
    EXPECT_FALSE(old_reply.ok);
    EXPECT_EQ(old_reply.value, c.superseded);
    EXPECT_EQ(app.call("get_session").value["selected"]["id"], live->info().id);
  }
}

}  // namespace
}  // namespace vorn::client_tests
