// The pinned fetch and the "vorn-pin" scheme against the fake media server
// on 127.0.0.2 over HTTPS with a certificate made for the test.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_media_server.hpp"
#include "test_certificate.hpp"
#include "vorn/base/base64.hpp"
#include "vorn/runtime/runtime.hpp"
#include "media_client/web_trust.hpp"

namespace {

namespace wt = vorn::web_trust;
namespace fms = vorn::fake_media_server;
using namespace std::chrono_literals;

class PinnedFetch : public ::testing::Test {
 protected:
  static const vorn::test_support::TestCertificate& certificate() {
    static const auto cert = vorn::test_support::make_test_certificate({.ip_addresses = {"127.0.0.2"}});
    return cert;
  }

  std::shared_ptr<vorn::rt::Runtime> rt_ = vorn::rt::Runtime::create({});
  vorn::rt::ScopedGlobalRuntime scoped_{rt_};
  fms::FakeMediaServer server_{fms::Options{.address = "127.0.0.2",
                                            .tls = std::pair{certificate().chain_pem(), certificate().key_pem}}};
  wt::WebTrust trust_{wt::PinnedClientSettings{.deadline = 5s, .connect_limit = 2s, .body_cap = 64 * 1024}};

  void SetUp() override { trust_.apply_web_server_trust(server_.base_url(), server_.pin(), "tok-1"); }
  void TearDown() override { rt_->shutdown(); }

  vorn::Result<nlohmann::ordered_json, std::string> fetch(const std::string& path,
                                                          std::map<std::string, std::string> headers = {},
                                                          std::string method = "GET") {
    return rt_->block_on(wt::web_trust_fetch_on(trust_, server_.base_url() + path, std::move(method),
                                                std::move(headers), std::nullopt));
  }
  vorn::shell::SchemeResponse pin(const std::string& path) {
    vorn::shell::SchemeRequest req{.uri = "vorn-pin://server/?u=" + server_.base_url() + path, .method = "GET"};
    req.window_label = "main";
    req.page_url = "vorn-app://localhost/index.html";
    std::promise<vorn::shell::SchemeResponse> done;
    auto answer = done.get_future();
    vorn::shell::SchemeResponder responder([&done](vorn::shell::SchemeResponse r) { done.set_value(std::move(r)); });
    rt_->block_on(wt::handle_pin_request(trust_, std::move(req), responder));
    return answer.get();
  }
  std::vector<fms::Request> requests_to(const std::string& path) const {
    std::vector<fms::Request> out;
    for (auto& r : server_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
};

std::string body_text(const vorn::shell::SchemeResponse& r) { return {r.body.begin(), r.body.end()}; }

TEST_F(PinnedFetch, TheRightPinPassesWithTheToken) {
  for (int i = 0; i < 3; ++i) {
    auto r = fetch("/health");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["status"], 200);
    EXPECT_EQ((*r)["bodyBase64"], vorn::base64_encode(R"({"status":"ok"})"));
  }
  auto image = pin("/health");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(body_text(image), R"({"status":"ok"})");
  EXPECT_EQ(image.mime_type, "application/json");

  const auto seen = requests_to("/health");
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) {
    EXPECT_TRUE(r.tls);
    EXPECT_EQ(r.authorization, "Bearer tok-1");
    EXPECT_EQ(r.connection, seen.front().connection);
  }
  // The fetches and the scheme share the cached client and so its one
  // connection: a single TLS handshake for all four.
  EXPECT_EQ(server_.handshakes().size(), 1u);
}

TEST_F(PinnedFetch, TheBodyComesBackWholeHoweverItArrives) {
  // Bytes of every value, in TLS records whose sizes are not multiples of
  // three; then one byte at a time; then nothing.
  std::string blob(60001, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  const std::string drip("\xfb\xff\x00seven", 8);
  const struct {
    const char* path;
    std::string body;
    fms::Fault fault;
  } cases[] = {
      {"/blob", blob, fms::Fault::respond(200, blob)},
      {"/drip", drip, fms::Fault::trickle(drip, 1ms)},
      {"/empty", "", fms::Fault::respond(200, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server_.set_fault(c.path, c.fault);
    auto r = fetch(c.path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["status"], 200);
    EXPECT_EQ((*r)["bodyBase64"], vorn::base64_encode(c.body));
    EXPECT_EQ(body_text(pin(c.path)), c.body);
  }
}

TEST_F(PinnedFetch, TheCallersAuthorizationWinsAndNoTokenAddsNone) {
  ASSERT_TRUE(fetch("/health", {{"authorization", "Basic abc"}, {"X-Extra", "1"}, {"Host", "evil.example"}}));
  trust_.apply_web_server_trust(server_.base_url(), server_.pin(), std::nullopt);
  ASSERT_TRUE(fetch("/health"));
  const auto seen = requests_to("/health");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Basic abc");
  bool extra = false;
  for (const auto& [name, value] : seen[0].headers) {
    if (name == "X-Extra") extra = value == "1";
    if (name == "Host") {
      EXPECT_NE(value, "evil.example");
    }
  }
  EXPECT_TRUE(extra);
  EXPECT_EQ(seen[1].authorization, std::nullopt);
}

TEST_F(PinnedFetch, AWrongPinSendsNothing) {
  trust_.apply_web_server_trust(server_.base_url(), std::string(64, 'a'), "tok-1");
  auto r = fetch("/health");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("502: ")) << r.error();
  EXPECT_EQ(pin("/health").status, 502);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PinnedFetch, UpstreamStatusesPassAndRedirectsAreNotFollowed) {
  server_.set_fault("/moved", fms::Fault::respond(302, "", {{"Location", server_.base_url() + "/health"}}));
  auto r = fetch("/moved");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], 302);
  auto scheme = pin("/moved");
  EXPECT_EQ(scheme.status, 302);
  EXPECT_TRUE(requests_to("/health").empty());  // the target was never asked

  auto missing = fetch("/no/such/thing");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ((*missing)["status"], 404);
  auto missing_pin = pin("/no/such/thing");
  EXPECT_EQ(missing_pin.status, 404);
  EXPECT_EQ(body_text(missing_pin), R"({"error":"not found"})");
  int allow_origin = 0;
  for (const auto& [name, value] : missing_pin.headers) {
    if (name == "access-control-allow-origin") {
      ++allow_origin;
      EXPECT_EQ(value, "vorn-app://localhost");
    }
    EXPECT_NE(name, "Content-Type");  // carried by mime_type
  }
  EXPECT_EQ(allow_origin, 1);
}

TEST_F(PinnedFetch, ABodyThatBreaksOrOverflowsIsAFailure) {
  server_.set_fault("/big", fms::Fault::endless("x"));
  auto big = fetch("/big");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().starts_with("502: ")) << big.error();
  EXPECT_EQ(pin("/big").status, 502);

  server_.set_fault("/slow", fms::Fault::trickle(std::string(400, 'y'), 10ms));
  std::thread breaker([this] {
    server_.wait_for_request("GET", "/slow", 5s);
    std::this_thread::sleep_for(150ms);
    server_.stop();  // mid-body
  });
  auto broken = fetch("/slow");
  breaker.join();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("502: ")) << broken.error();
}

TEST_F(PinnedFetch, ABrokenBodyGivesTheSchemeA502) {
  server_.set_fault("/slow", fms::Fault::trickle(std::string(400, 'y'), 10ms));
  std::thread breaker([this] {
    server_.wait_for_request("GET", "/slow", 5s);
    std::this_thread::sleep_for(150ms);
    server_.stop();
  });
  auto broken = pin("/slow");
  breaker.join();
  EXPECT_EQ(broken.status, 502);
}

}  // namespace
