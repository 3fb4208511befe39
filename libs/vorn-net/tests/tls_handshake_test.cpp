// Trust policies in real handshakes, with certificates made by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net_test_servers.hpp"
#include "test_certificate.hpp"
#include "vorn/net/http.hpp"
#include "vorn/net/websocket.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/tls/trust.hpp"

namespace {

using namespace std::chrono_literals;
using vorn::net::HttpClient;
using vorn::net::NetErrorKind;
using vorn::net_test::SoupTestServer;
using vorn::test_support::CertificateRequest;
using vorn::test_support::TestCertificate;
using vorn::tls::AcceptAny;
using vorn::tls::PinSha256;
using vorn::tls::ServerTrust;
using vorn::tls::WebPki;

// An HTTPS server answering "/info" with "ok", presenting `cert`.
struct HttpsServer {
  // The handlers are registered ahead of start(), which is the only time the server looks at them.
  SoupTestServer server;
  explicit HttpsServer(const TestCertificate& cert) {
    server.handle("/info", [](SoupServerMessage* msg) {
      soup_server_message_set_status(msg, 200, nullptr);
      // The literal outlives every response, so libsoup can use it without copying.
      soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "ok", 2);
    });
    // The greeting goes out as soon as a socket opens, so a client only has to receive one message
    // to prove the connection works.
    server.handle_websocket("/api/ws/events",
                            [](SoupWebsocketConnection* conn) { soup_websocket_connection_send_text(conn, "hello"); });
    server.start(SoupTestServer::Tls{cert.chain_pem(), cert.key_pem});
  }
};

// "200" or the error's kind and text.
std::string get_with(const ServerTrust& trust, const std::string& url) {
  auto client = HttpClient::create({}, vorn::tls::build_client_config(trust));
  auto r = client.send({.url = url});
  // A body of "ok" is left out, so a bare "200" vouches for both status and body; a 200 with the
  // body "oops" would give "200 oops".
  if (r) return std::to_string(r->status) + (r->body == "ok" ? "" : " " + r->body);
  return std::string(vorn::net::kind_name(r.error().kind)) + ": " + r.error().text;
}

// The unsigned char parameter matters because std::toupper is undefined for negative values.
// Digits pass through unchanged.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Puts `sep` between pairs of digits and not at either end: "abcdef" with ':' becomes "ab:cd:ef",
// as the check on `i` skips the separator before the first pair.
std::string with_separator(const std::string& hex, char sep) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += sep;
    out += hex.substr(i, 2);
  }
  return out;
}

// The full text get_with() builds for a refused pin: the kind name, a colon and the error's
// message. Comparing all of it tells a pin mismatch apart from other TLS failures.
const std::string kMismatch = "tls: server trust cert pin mismatch";

// A pin may differ from the certificate's digest in letter case and in nothing else. Separators or
// a trailing newline are not stripped, and they end in the same error as a wrong digest.
TEST(PinnedHandshake, SelfSignedLeafPinForms) {
  const TestCertificate cert = vorn::test_support::make_test_certificate();
  HttpsServer https(cert);
  const std::string url = https.server.url("https", "/info");
  struct Case {
    std::string name;
    ServerTrust trust;
    std::string expected;
  };
  // The pin of 64 'a' characters has the right length and alphabet, so that case tests the
  // comparison itself, not the form of the pin.
  const std::vector<Case> cases = {
      {"right pin", PinSha256{cert.leaf_sha256}, "200"},
      {"upper-case pin", PinSha256{upper(cert.leaf_sha256)}, "200"},
      {"colons", PinSha256{with_separator(cert.leaf_sha256, ':')}, kMismatch},
      {"spaces", PinSha256{with_separator(cert.leaf_sha256, ' ')}, kMismatch},
      {"trailing newline", PinSha256{cert.leaf_sha256 + "\n"}, kMismatch},
      {"another digest", PinSha256{std::string(64, 'a')}, kMismatch},
      {"accept any", AcceptAny{}, "200"},
  };
  for (const Case& c : cases) EXPECT_EQ(get_with(c.trust, url), c.expected) << c.name;
}

// A pin names the leaf and nothing else. The digest of the authority that signed the leaf is
// refused, while a leaf with the wrong names and past its dates is accepted if its own digest
// matches.
TEST(PinnedHandshake, OnlyTheLeafCountsNotItsIssuerNamesOrDates) {
  CertificateRequest issued;
  issued.issued_by_ca = true;
  const TestCertificate ca_issued = vorn::test_support::make_test_certificate(issued);
  HttpsServer with_ca(ca_issued);
  EXPECT_EQ(get_with(PinSha256{ca_issued.leaf_sha256}, with_ca.server.url("https", "/info")), "200");
  EXPECT_EQ(get_with(PinSha256{ca_issued.ca_sha256}, with_ca.server.url("https", "/info")), kMismatch);

  // Everything a web check would object to is wrong here at once: the names and address belong to
  // another host, and the validity ran from 60 days ago to 30 days ago.
  CertificateRequest stale;
  stale.dns_names = {"elsewhere.example"};
  stale.ip_addresses = {"10.9.8.7"};
  stale.not_before = std::chrono::system_clock::now() - std::chrono::hours(24 * 60);
  stale.not_after = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
  const TestCertificate expired = vorn::test_support::make_test_certificate(stale);
  HttpsServer old(expired);
  EXPECT_EQ(get_with(PinSha256{expired.leaf_sha256}, old.server.url("https", "/info")), "200");
  EXPECT_EQ(get_with(AcceptAny{}, old.server.url("https", "/info")), "200");
}

// Covers the two ways to be unknown: a leaf that signed itself and a leaf signed by an authority
// outside the roots. Both must end in "unknown issuer".
TEST(WebPkiHandshake, RefusesCertificatesOutsideTheCompiledInRoots) {
  CertificateRequest issued;
  issued.issued_by_ca = true;
  const TestCertificate self_signed = vorn::test_support::make_test_certificate();
  const TestCertificate test_ca = vorn::test_support::make_test_certificate(issued);
  for (const TestCertificate* cert : {&self_signed, &test_ca}) {
    HttpsServer https(*cert);
    const std::string url = https.server.url("https", "/info");
    const std::string web = get_with(WebPki{}, url);
    // Prefix and cause are checked apart, so other wording may stand between them.
    EXPECT_TRUE(web.starts_with("tls: server certificate refused")) << web;
    EXPECT_NE(web.find("unknown issuer"), std::string::npos) << web;
    // A plain client verifies an https URL the same way.
    auto plain = HttpClient::create({}).send({.url = url});
    // An assertion that stops the test, because error() below is only meaningful when the request
    // failed.
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, NetErrorKind::Tls) << plain.error().text;
  }
}

// Both certificates come from the same request but are expected to have separate authorities, so
// trusting one says nothing about the other.
TEST(WebPkiHandshake, GivenRootsReplaceTheCompiledInOnes) {
  CertificateRequest issued;
  issued.issued_by_ca = true;
  const TestCertificate cert = vorn::test_support::make_test_certificate(issued);
  const TestCertificate other = vorn::test_support::make_test_certificate(issued);
  HttpsServer https(cert);
  const std::string url = https.server.url("https", "/info");
  auto get = [&](const std::string& root) {
    auto config = vorn::tls::build_web_pki_config({root});
    EXPECT_TRUE(config) << config.error();
    // The count of one anchor shows that the given root replaced the compiled-in set; had it been
    // added to that set, the number would be higher.
    EXPECT_EQ(config->debug_text(), "TlsConfig { trust: WebPki, verifier: WebPki roots (1 anchors) }");
    auto r = HttpClient::create({}, *config).send({.url = url});
    return r ? std::to_string(r->status) : std::string(vorn::net::kind_name(r.error().kind)) + ": " + r.error().text;
  };
  EXPECT_EQ(get(cert.ca_pem), "200");
  // Another authority proves nothing.
  EXPECT_EQ(get(other.ca_pem), "tls: server certificate refused: unknown issuer");
  // Text that holds no certificate is refused while the configuration is built, before any
  // connection is tried.
  EXPECT_FALSE(vorn::tls::build_web_pki_config({"not a certificate"}));
}

TEST(TlsProtocol, OffersOnlyHttp11AndRefusesOldVersions) {
  const TestCertificate cert = vorn::test_support::make_test_certificate();
  const ServerTrust pin = PinSha256{cert.leaf_sha256};
  {
    // The server prefers "h2" when the client offers it.
    vorn::net_test::AlpnTlsServer alpn(cert.cert_pem, cert.key_pem);
    // The server would pick "h2" if it were offered, so settling on "http/1.1" shows that the
    // client did not offer it.
    EXPECT_EQ(get_with(pin, "https://127.0.0.1:" + std::to_string(alpn.port()) + "/"), "200");
    // These counters can be read without waiting: the server updates them before it sends the
    // reply that get_with() has already received.
    EXPECT_EQ(alpn.handshakes(), 1);
    EXPECT_EQ(alpn.selected_protocol(), "http/1.1");
    EXPECT_EQ(alpn.requests(), 1);
  }
  {
    // The priority string drops every protocol version and adds back TLS 1.2 alone, so success
    // proves that the client still accepts that version.
    vorn::net_test::AlpnTlsServer tls12(cert.cert_pem, cert.key_pem, "NORMAL:-VERS-ALL:+VERS-TLS1.2");
    EXPECT_EQ(get_with(pin, "https://127.0.0.1:" + std::to_string(tls12.port()) + "/"), "200");
  }
  {
    // Leaves only TLS 1.1 and 1.0. The pin is the right one, so the refusal can only come from the
    // version.
    vorn::net_test::AlpnTlsServer tls11(cert.cert_pem, cert.key_pem, "NORMAL:%COMPAT:-VERS-ALL:+VERS-TLS1.1:+VERS-TLS1.0");
    const std::string r = get_with(pin, "https://127.0.0.1:" + std::to_string(tls11.port()) + "/");
    // Refused right after the handshake: no request byte reached the server.
    EXPECT_TRUE(r.starts_with("tls: ")) << r;
    EXPECT_EQ(tls11.requests(), 0);
  }
}

TEST(TlsProtocol, HandshakeSignaturesAreCheckedUnderEveryPolicy) {
  // The server presents someone else's certificate without its key: its
  // handshake signature cannot verify, whatever the certificate check says.
  const TestCertificate presented = vorn::test_support::make_test_certificate();
  // A second certificate is made just for its key, which does not belong to the one presented.
  const TestCertificate own = vorn::test_support::make_test_certificate();
  vorn::net_test::AlpnTlsServer replay(presented.cert_pem, own.key_pem);
  const std::string url = "https://127.0.0.1:" + std::to_string(replay.port()) + "/";
  // Both policies are content with the certificate itself, one accepting anything and the other
  // pinned to this very leaf. That leaves the handshake signature as the only ground for refusal,
  // and the error text must say so.
  for (const ServerTrust& trust : {ServerTrust{AcceptAny{}}, ServerTrust{PinSha256{presented.leaf_sha256}}}) {
    const std::string r = get_with(trust, url);
    EXPECT_TRUE(r.starts_with("tls: ")) << vorn::tls::debug_text(trust) << ": " << r;
    EXPECT_NE(r.find("signature"), std::string::npos) << r;
  }
  EXPECT_EQ(replay.requests(), 0);
}

TEST(PinnedWebSocket, ConnectsWithTheRightPinOnly) {
  const TestCertificate cert = vorn::test_support::make_test_certificate();
  HttpsServer https(cert);
  auto rt = vorn::rt::Runtime::create({.worker_threads = 2});
  // The coroutine takes its arguments by value and captures nothing, so what it needs lives in its
  // own frame across each suspension.
  auto first_message = [](std::string url, ServerTrust trust) -> vorn::rt::Awaitable<std::string> {
    auto op = vorn::net::connect_websocket(url, vorn::tls::build_client_config(trust), {});
    auto ws = co_await std::move(op);
    if (!ws) co_return std::string(vorn::net::kind_name(ws.error().kind)) + ": " + ws.error().text;
    auto recv_op = ws->recv();
    auto m = co_await std::move(recv_op);
    co_return m.data;
  };
  const std::string url = https.server.url("wss", "/api/ws/events");
  EXPECT_EQ(rt->block_on(first_message(url, PinSha256{cert.leaf_sha256})), "hello");
  // A well-formed digest that matches no certificate here; the connection must fail with the same
  // text as a plain HTTPS request.
  EXPECT_EQ(rt->block_on(first_message(url, PinSha256{std::string(64, 'b')})), kMismatch);
  EXPECT_EQ(rt->block_on(first_message(url, AcceptAny{})), "hello");
  rt->shutdown();
}

// A server at an address a client once reached without a pin hands out
// TLS 1.3 session tickets. Every later connection there resumes such a
// ticket; a resumed handshake skips the certificate database, so the pin
// (or the web roots) must still hold for the certificate the session stands
// for, before any request, token and all, is written.
TEST(ResumedHandshake, TheTrustIsCheckedOnEveryHandshake) {
  // The server presents only `impostor`. `paired` is never shown to the client; it just supplies a
  // digest that must not match.
  const TestCertificate impostor = vorn::test_support::make_test_certificate();
  const TestCertificate paired = vorn::test_support::make_test_certificate();
  vorn::net_test::AlpnTlsServer server(impostor.cert_pem, impostor.key_pem, "NORMAL", /*issue_tickets=*/true);
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  auto rt = vorn::rt::Runtime::create({.worker_threads = 2});
  // Each call builds a new client and configuration, so the resumptions expected below rely on
  // session state that outlives a single client. The token in the header is a marker, searched for
  // in the recorded heads at the end.
  auto http = [&](const ServerTrust& trust) {
    auto client = HttpClient::create({}, vorn::tls::build_client_config(trust));
    auto r = client.send({.url = base + "/api/libraries", .headers = {{"Authorization", "Bearer secret-token", true}}});
    return r ? std::to_string(r->status) : std::string(vorn::net::kind_name(r.error().kind)) + ": " + r.error().text;
  };
  // This server answers with a plain 200 and never upgrades, so even an accepted handshake would
  // not give "open". The exact mismatch text is what shows that the pin stopped the attempt.
  auto websocket = [&](const ServerTrust& trust) {
    auto open = [](std::string url, ServerTrust t) -> vorn::rt::Awaitable<std::string> {
      auto op = vorn::net::connect_websocket(url, vorn::tls::build_client_config(t), {});
      auto ws = co_await std::move(op);
      co_return ws ? std::string("open") : std::string(vorn::net::kind_name(ws.error().kind)) + ": " + ws.error().text;
    };
    return rt->block_on(open("wss://127.0.0.1:" + std::to_string(server.port()) + "/api/ws/events", trust));
  };
  struct Case {
    std::string name;
    std::function<std::string()> attempt;
    std::string expected;  // a prefix
  };
  // The first three attempts must be refused although a ticket is at hand. The last one must
  // succeed, which rules out a client that passes by rejecting every resumed session.
  const std::vector<Case> cases = {
      {"pinned request", [&] { return http(PinSha256{paired.leaf_sha256}); }, kMismatch},
      {"pinned event stream", [&] { return websocket(PinSha256{paired.leaf_sha256}); }, kMismatch},
      {"web roots", [&] { return http(WebPki{}); }, "tls: server certificate refused: unknown issuer"},
      // The impostor's own pin still resumes: the tickets are really used.
      {"the presented certificate's pin", [&] { return http(PinSha256{impostor.leaf_sha256}); }, "200"},
  };
  for (const Case& c : cases) {
    // An unpinned request first (say, a pairing attempt) leaves a ticket.
    ASSERT_EQ(http(AcceptAny{}), "200") << c.name;
    // Read after the unpinned request has finished, because from the second round on that request
    // may itself resume a ticket. Any increase from here belongs to the attempt under test.
    const int resumed = server.resumed();
    const int requests = server.requests();
    const std::string r = c.attempt();
    EXPECT_TRUE(r.starts_with(c.expected)) << c.name << ": " << r;
    // The server counts the handshake once it has finished its side.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server.resumed() == resumed && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server.resumed(), resumed + 1) << c.name << ": the handshake did not resume a ticket";
    if (c.expected != "200") {
      EXPECT_EQ(server.requests(), requests) << c.name << ": a request reached the server";
    }
  }
  const auto heads = server.heads();
  // Four rounds each send the token once without a pin, and the round with the presented
  // certificate's pin sends it once more, so 4 + 1 = 5 heads should carry it. A sixth would mean a
  // refused attempt had leaked it.
  const auto carried = std::count_if(heads.begin(), heads.end(), [](const std::string& h) {
    return h.find("secret-token") != std::string::npos;
  });
  // The token went to the unpinned requests and the last case only.
  EXPECT_EQ(carried, static_cast<long>(cases.size()) + 1);
  rt->shutdown();
}

}  // namespace
