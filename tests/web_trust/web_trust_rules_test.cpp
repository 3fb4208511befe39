// The web trust's rules that need no server: the scheme's URIs, the origin
// check, header and method filtering, the fixed answers, the trust slot and
// which requests the scheme serves.

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "vorn/runtime/runtime.hpp"
#include "media_client/web_trust.hpp"

namespace {

namespace wt = vorn::web_trust;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(PinUri, TargetsFromQueryOrPath) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"vorn-pin://x/?u=https%3A%2F%2Fh%2Fa", "https://h/a"},
      {"vorn-pin://x/https:/server:8443/a", "https://server:8443/a"},
      {"vorn-pin://x/https://h/p?u=", "https://h/p"},                    // empty u: the path
      {"vorn-pin://x/?u=ftp%3A%2F%2Fh", std::nullopt},                   // ftp, empty path
      {"vorn-pin://x/?a=1&u=http%3A%2F%2Fh%2F", "http://h/"},
      {"vorn-pin://x/?u=ftp://a&u=https://b/", "https://b/"},            // the first usable piece
      {"vorn-pin://x/?U=https://h", std::nullopt},                       // only lower-case u
      {"vorn-pin://x///https%3A%2F%2Fh%2Fimg.png", "https://h/img.png"},
      {"vorn-pin://x/http:/h/a%20b+c", "http://h/a b c"},
      {"vorn-pin://x/h/a", std::nullopt},
      {"vorn-pin://x", std::nullopt},
      {"vorn-pin://x/", std::nullopt},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(wt::parse_pin_uri(uri), expected) << uri;
}

TEST(PinUri, PercentDecodingAndNormalising) {
  const Pairs decode = {{"%41", "A"},         {"%4", "%4"},       {"a%zz", "a%zz"},
                        {"a+b", "a b"},       {"%%41", "%A"},     {"%e2%82%AC", "\xe2\x82\xac"},
                        {"%ff", "\xef\xbf\xbd"}, {"", ""},           {"%2", "%2"}};
  for (const auto& [in, out] : decode) EXPECT_EQ(wt::percent_decode_string(in), out) << in;

  const std::vector<std::pair<std::string, std::optional<std::string>>> normal = {
      {"https://a/b", "https://a/b"}, {"http://a", "http://a"}, {"https:/a", "https://a"},
      {"http:/a:1/b", "http://a:1/b"}, {"HTTPS://a", std::nullopt}, {"ftp://a", std::nullopt},
      {"https:a", std::nullopt},      {"", std::nullopt}};
  for (const auto& [in, out] : normal) EXPECT_EQ(wt::normalize_pin_target(in), out) << in;
  EXPECT_EQ(wt::without_query("https://h/p?token=secret#x"), "https://h/p");
}

TEST(PinTarget, OriginsAsTheWhatwgParseGivesThem) {
  struct Case {
    std::string target;
    std::optional<std::string> origin;
    std::string href;
  };
  const std::vector<Case> cases = {
      {"https://HOST.Example:443/x", "https://host.example", "https://host.example/x"},
      {"https://h:8443/x?q=1", "https://h:8443", "https://h:8443/x?q=1"},
      {"http://h:80/", "http://h", "http://h/"},
      {"https:\\\\h\\path", "https://h", "https://h/path"},
      {"https://h\t.exa\nmple/", "https://h.example", "https://h.example/"},
      {"https://0x7f.1/", "https://127.0.0.1", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1", "https://127.0.0.1/"},
      {"https://user:pw@h/", "https://h", "https://user:pw@h/"},
      {"https://trusted.example@evil.example/", "https://evil.example", "https://trusted.example@evil.example/"},
      {"https://[0:0::1]:8443/", "https://[::1]:8443", "https://[::1]:8443/"},
      {"not a url", std::nullopt, ""},
      {"/relative", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto parsed = wt::parse_target(c.target);
    ASSERT_EQ(parsed.has_value(), c.origin.has_value()) << c.target;
    if (!parsed) continue;
    EXPECT_EQ(parsed->origin, *c.origin) << c.target;
    EXPECT_EQ(parsed->href, c.href) << c.target;
  }
}

TEST(PinForward, MethodsAndHeaders) {
  for (const char* ok : {"GET", "get", "M-SEARCH", "PROPFIND", "x!#$%&'*+.^_`|~"}) {
    EXPECT_TRUE(wt::is_method_token(ok)) << ok;
  }
  for (const char* bad : {"", "GE T", "GET\n", "GET/", "G\xc3\xa9T"}) EXPECT_FALSE(wt::is_method_token(bad)) << bad;

  struct Case {
    Pairs in;
    Pairs out;
    bool authorization;
  };
  const std::vector<Case> cases = {
      {{{"Host", "evil"}, {"CONNECTION", "close"}, {"Content-Length", "9"}, {"transfer-Encoding", "chunked"},
        {"Accept", "image/*"}},
       {{"Accept", "image/*"}},
       false},
      {{{"aUtHoRiZaTiOn", "Basic x"}}, {{"aUtHoRiZaTiOn", "Basic x"}}, true},
      {{{"authorization", "bad\nvalue"}, {"X-A", "1"}}, {{"X-A", "1"}}, true},  // left out, still met
      {{{"X-Bad", "a\x01" "b"}, {"Bad Name", "v"}, {"X-Tab", "a\tb"}, {"X-Utf8", "\xc3\xa9"}},
       {{"X-Tab", "a\tb"}, {"X-Utf8", "\xc3\xa9"}},
       false},
      {{{"X-R", "1"}, {"x-r", "2"}}, {{"X-R", "1"}, {"x-r", "2"}}, false},
  };
  for (const auto& c : cases) {
    bool met = false;
    auto headers = wt::forwarded_headers(c.in, met);
    Pairs got;
    for (const auto& h : headers) got.emplace_back(h.name, h.value);
    EXPECT_EQ(got, c.out);
    EXPECT_EQ(met, c.authorization);
    for (const auto& h : headers) {
      if (h.name == "aUtHoRiZaTiOn") {
        EXPECT_TRUE(h.sensitive);  // never logged
      }
    }
  }
}

std::string text_of(const std::vector<std::uint8_t>& body) { return {body.begin(), body.end()}; }

TEST(PinAnswers, FixedResponsesAndTheFetchReply) {
  const auto pre = wt::pin_preflight_response();
  EXPECT_EQ(pre.status, 204);
  EXPECT_TRUE(pre.body.empty());
  EXPECT_EQ(pre.headers, (Pairs{{"access-control-allow-origin", "vorn-app://localhost"},
                                {"access-control-allow-methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"},
                                {"access-control-allow-headers", "*"}}));
  const auto err = wt::pin_error_response(403, "nope");
  EXPECT_EQ(err.status, 403);
  EXPECT_EQ(err.mime_type, "text/plain");
  EXPECT_EQ(err.headers, (Pairs{{"access-control-allow-origin", "vorn-app://localhost"}}));
  EXPECT_EQ(text_of(err.body), "nope");

  vorn::net::Response up;
  up.status = 1000;
  up.headers = {{"Content-Type", "image/png"}, {"Connection", "keep-alive"}, {"Transfer-Encoding", "chunked"},
                {"Access-Control-Allow-Origin", "*"}, {"ETag", "\"1\""}, {"Set-Cookie", "a=1"},
                {"Set-Cookie", "b=2"}, {"Content-Length", "3"}};
  up.body = "png";
  const auto scheme = wt::pin_upstream_response(up);
  EXPECT_EQ(scheme.status, 502);  // outside 100..999
  EXPECT_EQ(scheme.mime_type, "image/png");
  EXPECT_EQ(scheme.headers, (Pairs{{"ETag", "\"1\""}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"},
                                   {"access-control-allow-origin", "vorn-app://localhost"}}));
  EXPECT_EQ(text_of(scheme.body), "png");

  auto json = wt::web_fetch_response_json(
      200, {{"Content-Type", "text/plain"}, {"connection", "close"}, {"X-Bad", "a\xff" "b"}, {"X-Two", "1"}, {"x-two", "2"}},
      "cG5n");
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(*json,
            R"({"status":200,"headers":[["content-type","text/plain"],["x-bad","a)"
            "\xef\xbf\xbd"
            R"(b"],["x-two","1"],["x-two","2"]],"bodyBase64":"cG5n"})");
}

TEST(WebTrustSlot, ApplyingAndClearing) {
  struct Case {
    std::optional<std::string> origin, pin, token;
    std::optional<std::string> stored_origin;
    std::optional<std::string> stored_token;
  };
  const std::vector<Case> cases = {
      {"https://10.0.0.5:8443//", "abc", "t", "https://10.0.0.5:8443", "t"},
      {"https://h", "abc", "", "https://h", std::nullopt},      // an empty token is none
      {"https://h", "", "t", std::nullopt, std::nullopt},       // an empty pin clears
      {std::nullopt, "abc", "t", std::nullopt, std::nullopt},
      {"https://h", std::nullopt, "t", std::nullopt, std::nullopt},
      {"http://192.168.1.20:8096", "abc", "t", std::nullopt, std::nullopt},  // token in clear: refused
      {"http://127.0.0.1:8096", "abc", "t", "http://127.0.0.1:8096", "t"},
      {"http://localhost:8096/", "abc", std::nullopt, "http://localhost:8096", std::nullopt},
      {"http://[::1]:8096", "abc", "t", "http://[::1]:8096", "t"},
      {"http://127.0.0.2:8096", "abc", "t", std::nullopt, std::nullopt},
      {"ftp://h", "abc", "t", std::nullopt, std::nullopt},
      {"///", "abc", "t", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    wt::WebTrust trust;
    trust.apply_web_server_trust("https://before", "p", "t");  // every call replaces what was there
    trust.apply_web_server_trust(c.origin, c.pin, c.token);
    auto stored = trust.trusted_server();
    ASSERT_EQ(stored.has_value(), c.stored_origin.has_value()) << c.origin.value_or("(none)");
    if (!stored) continue;
    EXPECT_EQ(stored->origin, *c.stored_origin);
    EXPECT_EQ(stored->cert_sha256, *c.pin);
    EXPECT_EQ(stored->token, c.stored_token);
  }
}

TEST(WebTrustSlot, PinnedClientCachedPerPinAndDroppedOnEverySet) {
  wt::WebTrust trust;
  auto a = trust.pinned_http_client("aa");
  auto again = trust.pinned_http_client("aa");
  ASSERT_TRUE(a && again);
  EXPECT_EQ(std::get<vorn::tls::PinSha256>(a->tls()->trust()).pin, "aa");
  EXPECT_EQ(a->tls()->database(), again->tls()->database());  // the same client
  EXPECT_EQ(a->settings().deadline, std::chrono::seconds(30));
  EXPECT_EQ(a->settings().connect_limit, std::chrono::seconds(5));
  auto b = trust.pinned_http_client("AA");  // another text is another client
  EXPECT_NE(a->tls()->database(), b->tls()->database());
  trust.apply_web_server_trust("https://h", "AA", std::nullopt);
  auto after = trust.pinned_http_client("AA");
  EXPECT_NE(after->tls()->database(), b->tls()->database());
}

class PinChecks : public ::testing::Test {
 protected:
  std::shared_ptr<vorn::rt::Runtime> rt_ = vorn::rt::Runtime::create({});
  vorn::rt::ScopedGlobalRuntime scoped_{rt_};
  wt::WebTrust trust_;
  void TearDown() override { rt_->shutdown(); }

  std::string fetch_error(const std::string& url) {
    auto r = rt_->block_on(wt::web_trust_fetch_on(trust_, url, "GET", {}, std::nullopt));
    return r ? "resolved" : r.error();
  }
  vorn::shell::SchemeResponse pin(vorn::shell::SchemeRequest request) {
    std::promise<vorn::shell::SchemeResponse> done;
    auto answer = done.get_future();
    vorn::shell::SchemeResponder responder([&done](vorn::shell::SchemeResponse r) { done.set_value(std::move(r)); });
    rt_->block_on(wt::handle_pin_request(trust_, std::move(request), responder));
    return answer.get();
  }
};

TEST_F(PinChecks, RefusalsBeforeAnyConnection) {
  EXPECT_EQ(fetch_error("https://10.0.0.5:8443/api/info"), "403: refusing TLS with no pinned certificate");
  trust_.apply_web_server_trust("https://host:443", "abc", "t");
  EXPECT_EQ(fetch_error("https://host:443/api/info"), "403: vorn-pin target is not the connected server");
  trust_.apply_web_server_trust("https://Host", "abc", "t");
  EXPECT_EQ(fetch_error("https://Host/api/info"), "403: vorn-pin target is not the connected server");
  trust_.apply_web_server_trust("https://10.0.0.5:8443", "abc", "t");
  EXPECT_EQ(fetch_error("::not a url"), "400: vorn-pin target is not a url");
  for (const char* other : {"https://10.0.0.5:8444/", "http://10.0.0.5:8443/", "https://10.0.0.50:8443/",
                            "https://10.0.0.5:8443@evil.example/", "https://evil.example/?https://10.0.0.5:8443"}) {
    EXPECT_EQ(fetch_error(other), "403: vorn-pin target is not the connected server") << other;
  }
}

TEST_F(PinChecks, TheSchemeServesOnlyTheApplicationsPage) {
  const std::string app_page = "vorn-app://localhost/index.html";
  struct Case {
    std::string window, page;
    bool served;
  };
  const std::vector<Case> cases = {
      {"main", app_page, true},
      {"main", "vorn-app://localhost/", true},
      {"main", "vorn-pin://x/https:/10.0.0.5:8443/", false},
      {"main", "vorn-app://localhost.evil/", false},
      {"main", "https://10.0.0.5:8443/", false},
      {"main", "", false},
      {"other", app_page, false},
      {"", app_page, false},
  };
  for (const auto& c : cases) {
    vorn::shell::SchemeRequest req{.uri = "vorn-pin://x/https:/10.0.0.5:8443/a", .method = "GET"};
    req.window_label = c.window;
    req.page_url = c.page;
    EXPECT_EQ(wt::request_from_application(req), c.served) << c.window << " " << c.page;
    const auto r = pin(req);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(text_of(r.body), c.served ? "refusing TLS with no pinned certificate"
                                        : "vorn-pin request from outside the application");
    EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>{"access-control-allow-origin", "vorn-app://localhost"}));
  }
  // The preflight needs no trusted server; a URI without a target is malformed.
  auto pre = pin({.uri = "vorn-pin://x/https:/h/", .method = "OPTIONS", .window_label = "main", .page_url = app_page});
  EXPECT_EQ(pre.status, 204);
  auto bad = pin({.uri = "vorn-pin://x/?u=ftp%3A%2F%2Fh", .method = "GET", .window_label = "main", .page_url = app_page});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(text_of(bad.body), "vorn-pin url is malformed");
}

}  // namespace
