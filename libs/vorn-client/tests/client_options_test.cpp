// How a server is reached: select_server's option table, the trust for a
// host, hosts in URLs, percent-encoding, the protocol gate and the token rule.

#include <gtest/gtest.h>

#include "kept_runtime.hpp"
#include "vorn/client/connect.hpp"
#include "vorn/runtime/runtime.hpp"

namespace vorn::client {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// The flag, token and pin decide both whether there are options at all and whether TLS is among
// them. An explicit false keeps TLS off and drops the pin, so a pin on its own then yields
// nothing. An absent flag turns TLS on as soon as a token or a pin is given, and true yields
// options even when both are missing.
TEST(ConnectOptionsFromArgs, Table) {
  struct Case {
    optional<bool> use_tls;
    optional<string> token, pin;
    optional<ConnectOptions> expected;
  };
  // TLS without a pin. This is a different value from `.tls = nullopt`, which means a plain
  // connection.
  const TlsOptions any{};
  const TlsOptions pinned{.pin = "ab12"};
  // An absent flag gives the same result as true in three pairs of rows; the pair with neither
  // token nor pin tells them apart, because true still yields TLS options there and an absent flag
  // yields none.
  const Case table[] = {
      {false, nullopt, nullopt, nullopt},
      {false, nullopt, "ab12", nullopt},
      {false, "t", "ab12", ConnectOptions{.token = "t", .tls = nullopt}},
      {true, "t", "ab12", ConnectOptions{.token = "t", .tls = pinned}},
      {nullopt, "t", "ab12", ConnectOptions{.token = "t", .tls = pinned}},
      {true, "t", nullopt, ConnectOptions{.token = "t", .tls = any}},
      {nullopt, "t", nullopt, ConnectOptions{.token = "t", .tls = any}},
      {true, nullopt, "ab12", ConnectOptions{.token = nullopt, .tls = pinned}},
      {nullopt, nullopt, "ab12", ConnectOptions{.token = nullopt, .tls = pinned}},
      {true, nullopt, nullopt, ConnectOptions{.token = nullopt, .tls = any}},
      {nullopt, nullopt, nullopt, nullopt},
  };
  for (const auto& c : table) {
    // The trace prints an absent flag differently from false, since the two can give different
    // results for the same token and pin.
    SCOPED_TRACE(testing::Message() << "useTls=" << (c.use_tls ? (*c.use_tls ? "true" : "false") : "absent")
                                    << " token=" << c.token.value_or("-") << " pin=" << c.pin.value_or("-"));
    // The call takes token, pin and then the flag, while a row starts with the flag. Token and pin
    // have the same type, so swapping them would still compile.
    EXPECT_EQ(connect_options_from_args(c.token, c.pin, c.use_tls), c.expected);
  }
}

// A pin matters only for a host that is not one of the loopback texts. That match is on the exact
// spelling, case included, so LOCALHOST is pinned where localhost is not.
TEST(TrustForHost, LoopbackOrNoPinAcceptsAnyElsePins) {
  // In the first four rows a pin is given and ignored because the host is loopback, with or
  // without brackets; the last row is a remote host that has no pin to apply.
  const std::pair<string, optional<string>> accept_any[] = {
      {"localhost", "ab"}, {"127.0.0.1", "ab"}, {"::1", "ab"}, {"[::1]", "ab"}, {"192.168.1.5", nullopt}};
  for (const auto& [host, pin] : accept_any) EXPECT_EQ(trust_for_host(host, pin), tls::ServerTrust(tls::AcceptAny{})) << host;
  // Only the three texts count as loopback: another loopback address is pinned.
  for (const string host : {"127.0.0.2", "192.168.1.5", "media.local", "LOCALHOST"})
    EXPECT_EQ(trust_for_host(host, string("ab")), tls::ServerTrust(tls::PinSha256{"ab"})) << host;
}

// The result is the host as it must stand inside a URL. IPv6 addresses gain brackets unless they
// have them already, and a zone's percent sign becomes %25, so fe80::1%eth0 turns into
// [fe80::1%25eth0]. Names and IPv4 addresses come back unchanged, a trailing dot included.
TEST(UrlHost, NamesAddressesAndRefusals) {
  const std::pair<string, string> accepted[] = {
      {"192.168.1.5", "192.168.1.5"},      {"media.local", "media.local"},
      {"media.local.", "media.local."},    {"my_server-2", "my_server-2"},
      {"::1", "[::1]"},                    {"[::1]", "[::1]"},
      {"fe80::1%eth0", "[fe80::1%25eth0]"}, {"[fe80::1%en0]", "[fe80::1%25en0]"},
      {"2001:db8::8:800:200c:417a", "[2001:db8::8:800:200c:417a]"},
  };
  for (const auto& [host, url] : accepted) {
    auto r = url_host(host);
    ASSERT_TRUE(r.has_value()) << host << ": " << r.error();
    EXPECT_EQ(*r, url) << host;
  }
  // Characters such as a slash, @, ? or # would end the host early or move it within the URL, and
  // a port is not part of a host. Digits and dots that do not form an IPv4 address are not
  // accepted as a name either, brackets must pair up around an IPv6 address, and a 64-character
  // label is one over the DNS limit of 63.
  for (const string& host : std::initializer_list<string>{"", "a b", "host/path", "user@host", "host:80", "1.2.3", "999.1.1.1", "[::1", "::1]",
                            "[media.local]", "::1%", "fe80::1%a/b", "fe80::1%a%b", "-bad.example", "bad-.example",
                            "a..b", "host?x", "host#x", "\xc3\xa9t\xc3\xa9", std::string(64, 'a') + ".example"}) {
    auto r = url_host(host);
    ASSERT_FALSE(r.has_value()) << host << " -> " << *r;
    EXPECT_EQ(r.error(), "Invalid server host: '" + host + "'");
  }
}

// Encoding works on bytes, not characters: the two UTF-8 bytes of é become %C3%A9, with upper-case
// digits. The slash and the percent sign are encoded too, so this suits a single component rather
// than a whole path, and encoding twice changes the text again.
TEST(PercentEncode, UnreservedStayEverythingElseEncoded) {
  const std::pair<string, string> table[] = {
      {"a b&c=d", "a%20b%26c%3Dd"}, {"", ""}, {"a/b", "a%2Fb"}, {"42", "42"},
      {"-._~", "-._~"},             {"\xc3\xa9", "%C3%A9"},   {"%", "%25"}, {"?#[]", "%3F%23%5B%5D"},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(percent_encode(in), out) << in;
}

// The client speaks 5 on both planes. A lower number from the server means the server is too old,
// a higher one that the client is, and 0 passes without comparison.
TEST(ProtocolGate, VersionsTable) {
  struct Case {
    std::uint32_t api, playback;
    optional<ProtocolMismatch> expected;
  };
  using K = ProtocolMismatch::Kind;
  // The largest 32-bit value must come out as a newer server; compared as a signed number it would
  // be -1 and look too old.
  const Case table[] = {
      {5, 5, nullopt},
      {0, 5, nullopt},  // legacy host
      {5, 0, nullopt},
      {0, 0, nullopt},
      {4, 5, ProtocolMismatch{K::ServerTooOld, "serverApiProtocol", 5, 4}},
      {6, 5, ProtocolMismatch{K::ClientTooOld, "serverApiProtocol", 5, 6}},
      {5, 3, ProtocolMismatch{K::ServerTooOld, "playbackProtocol", 5, 3}},
      {5, 9, ProtocolMismatch{K::ClientTooOld, "playbackProtocol", 5, 9}},
      {7, 3, ProtocolMismatch{K::ClientTooOld, "serverApiProtocol", 5, 7}},  // only the first key is told
      {0xFFFFFFFFu, 5, ProtocolMismatch{K::ClientTooOld, "serverApiProtocol", 5, 0xFFFFFFFFu}},
  };
  for (const auto& c : table) {
    ServerInfo info{.id = "s", .name = "N", .version = "1"};
    info.server_api_protocol = c.api;
    info.playback_protocol = c.playback;
    auto r = check_protocol_versions(info);
    if (!c.expected) {
      EXPECT_TRUE(r.has_value()) << c.api << "/" << c.playback;
    } else {
      ASSERT_FALSE(r.has_value()) << c.api << "/" << c.playback;
      EXPECT_EQ(r.error(), *c.expected);
    }
  }
  // The code and the message leave out which plane differed; the debug text is where it appears.
  const ProtocolMismatch old_server{K::ServerTooOld, "serverApiProtocol", 5, 4};
  EXPECT_EQ(old_server.code(), "server-too-old");
  EXPECT_EQ(old_server.message(), "Server is too old for this client (client 5, server 4). Update Vorn on the host machine.");
  EXPECT_EQ(old_server.debug_text(), "ServerTooOld { plane: \"serverApiProtocol\", client: 5, server: 4 }");
  const ProtocolMismatch old_client{K::ClientTooOld, "playbackProtocol", 5, 6};
  EXPECT_EQ(old_client.code(), "client-too-old");
  EXPECT_EQ(old_client.message(), "Client is too old for this server (client 5, server 6). Update the Vorn app.");
}

// The client starts without a runtime, so a test that builds sessions must call set_runtime first.
class SessionBuildTest : public ::testing::Test {
 protected:
  // This body runs before the members are destroyed, so the runtime is stopped while `client`
  // still exists, and the kept list then holds on to it.
  ~SessionBuildTest() override { client_tests::retire_runtime(std::move(runtime)); }
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 2});
  VornClient client = VornClient::create();
};

TEST_F(SessionBuildTest, NeedsTheRuntimeThenBuildsTheUrls) {
  // Without a runtime the call returns an error instead of a session.
  auto none = client.new_connection("127.0.0.1", 1, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "Runtime not initialized");

  client.set_runtime(runtime);
  struct Case {
    string host;
    ConnectOptions options;
    string base_url;
  };
  const Case table[] = {
      {"::1", {}, "http://[::1]:8080"},
      {"[::1]", {}, "http://[::1]:8080"},
      {"127.0.0.1", {}, "http://127.0.0.1:8080"},
      {"localhost", {.token = nullopt, .tls = TlsOptions{}}, "https://localhost:8080"},
  };
  for (const auto& c : table) {
    auto made = client.new_connection(c.host, 8080, c.options);
    ASSERT_TRUE(made.has_value()) << c.host << ": " << made.error();
    EXPECT_EQ(made->manager().base_url(), c.base_url);
    // The host stays as the caller wrote it, so "::1" has no brackets here although the base URL
    // has them.
    EXPECT_EQ(made->manager().host(), c.host);
    EXPECT_EQ(made->manager().port(), 8080);
    EXPECT_EQ(made->manager().is_tls(), c.base_url.starts_with("https://"));
    EXPECT_FALSE(made->server_info().has_value());
  }
  EXPECT_FALSE(client.current_connection().has_value());  // new_connection leaves the slot alone
  client.take_connection();                              // nothing to take: nothing happens
  EXPECT_FALSE(client.current_server_info().has_value());
}

TEST_F(SessionBuildTest, TheTokenTravelsOnlyPinnedOrToThisMachine) {
  client.set_runtime(runtime);
  const TlsOptions any{};
  const TlsOptions pinned{.pin = string(64, 'a')};
  struct Case {
    string host;
    ConnectOptions options;
    bool refused;
  };
  const Case table[] = {
      {"192.168.1.5", {.token = "t", .tls = nullopt}, true},
      {"192.168.1.5", {.token = "t", .tls = any}, true},
      {"127.0.0.2", {.token = "t", .tls = nullopt}, true},
      {"media.local", {.token = "", .tls = any}, true},
      {"127.0.0.2", {.token = "t", .tls = pinned}, false},
      {"127.0.0.1", {.token = "t", .tls = nullopt}, false},
      {"localhost", {.token = "t", .tls = any}, false},
      {"::1", {.token = "t", .tls = nullopt}, false},
      {"127.0.0.2", {.token = nullopt, .tls = nullopt}, false},
  };
  for (const auto& c : table) {
    auto made = client.new_connection(c.host, 9, c.options);
    EXPECT_EQ(!made.has_value(), c.refused) << c.host;
    if (c.refused) {
      EXPECT_EQ(made.error(), "Refusing to send the session token to " + c.host +
                                  " without a pinned certificate; pair with the server again");
    }
  }
  // The host check's own error text comes through new_connection unchanged.
  auto bad = client.new_connection("a b", 9, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Invalid server host: 'a b'");
}

TEST_F(SessionBuildTest, AuthorizedGetCarriesTheTokenMarkedSensitive) {
  client.set_runtime(runtime);
  // An absent token must produce no header at all, whereas a present one produces exactly one.
  for (const optional<string>& token : {optional<string>("tok"), optional<string>(""), optional<string>()}) {
    auto made = client.new_connection("127.0.0.1", 9, {.token = token, .tls = nullopt});
    ASSERT_TRUE(made.has_value());
    net::Request get = made->manager().authorized_get("http://127.0.0.1:9/api/info");
    EXPECT_EQ(get.method, "GET");
    if (!token) {
      EXPECT_TRUE(get.headers.empty());
      continue;
    }
    ASSERT_EQ(get.headers.size(), 1u);
    EXPECT_EQ(get.headers[0].name, "Authorization");
    EXPECT_EQ(get.headers[0].value, "Bearer " + *token);
    EXPECT_TRUE(get.headers[0].sensitive);
    // An empty text is found at position 0 of any string, so the search proves something only for
    // a token that has characters.
    if (!token->empty()) {
      EXPECT_EQ(net::debug_text(get).find(*token), string::npos) << net::debug_text(get);
    }
  }
}

}  // namespace
}  // namespace vorn::client
