// The trust policy's pure parts: loopback hosts, debug forms, the pin check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vorn/tls/trust.hpp"

namespace {

using vorn::tls::AcceptAny;
using vorn::tls::PinSha256;
using vorn::tls::WebPki;

TEST(LoopbackHost, ExactTextsOnly) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},  {"127.0.0.1", true},   {"::1", true},          {"[::1]", true},
      {"[[::1]]", true},    {"[::1", true},        {"]localhost[", true},  {"LOCALHOST", false},
      {"Localhost", false}, {"127.0.0.2", false},  {"::ffff:127.0.0.1", false},
      {"localhost.", false}, {"", false},          {"[]", false},          {" localhost", false},
      {"0:0:0:0:0:0:0:1", false}, {"127.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(vorn::tls::is_loopback_host(c.host), c.loopback) << '"' << c.host << '"';
}

TEST(ServerTrustDebug, Forms) {
  EXPECT_EQ(vorn::tls::debug_text(AcceptAny{}), "AcceptAny");
  EXPECT_EQ(vorn::tls::debug_text(WebPki{}), "WebPki");
  EXPECT_EQ(vorn::tls::debug_text(PinSha256{"ab12"}), "PinSha256(\"ab12\")");
  EXPECT_EQ(vorn::tls::debug_text(PinSha256{"a\"b\\c\n"}), "PinSha256(\"a\\\"b\\\\c\\n\")");
}

TEST(TlsConfigDebug, NamesTrustAndVerifier) {
  const std::string pinned = vorn::tls::build_client_config(PinSha256{"ab"}).debug_text();
  EXPECT_NE(pinned.find("trust: PinSha256(\"ab\")"), std::string::npos) << pinned;
  EXPECT_NE(pinned.find("TrustVerifier { trust: PinSha256(\"ab\"), provider: CryptoProvider { library: \"GnuTLS\""),
            std::string::npos)
      << pinned;
  const std::string web = vorn::tls::build_client_config(WebPki{}).debug_text();
  EXPECT_NE(web.find("WebPki roots ("), std::string::npos) << web;
  EXPECT_EQ(web.find("TrustVerifier"), std::string::npos) << web;
}

TEST(WebPkiRoots, CompiledInAndShared) {
  // Debian's bundle holds well over a hundred anchors; a broken embedding
  // (one PEM text, or none parsed) would show as a handful.
  EXPECT_GT(vorn::tls::web_pki_anchor_count(), 100u);
  auto a = vorn::tls::build_client_config(WebPki{});
  auto b = vorn::tls::build_client_config(WebPki{});
  EXPECT_EQ(a.database(), b.database());
  auto p = vorn::tls::build_client_config(AcceptAny{});
  EXPECT_NE(p.database(), a.database());
  EXPECT_NE(p.database(), nullptr);
}

TEST(PinCheck, LeafDigestWithAsciiCaseFoldingOnly) {
  const std::string text = "abc";
  const std::vector<std::uint8_t> der(text.begin(), text.end());
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // SHA-256("abc")
  ASSERT_EQ(vorn::tls::sha256_hex(der), digest);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string colons;
  for (std::size_t i = 0; i < digest.size(); i += 2) colons += (i ? ":" : "") + digest.substr(i, 2);
  std::string spaced;
  for (std::size_t i = 0; i < digest.size(); i += 2) spaced += (i ? " " : "") + digest.substr(i, 2);
  std::string mixed = digest;
  mixed[0] = 'B';
  mixed[1] = 'A';
  struct Case {
    std::string pin;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {digest, true},
      {upper, true},
      {mixed, true},
      {colons, false},
      {spaced, false},
      {digest + "\n", false},
      {" " + digest, false},
      {digest.substr(0, 63), false},
      {"", false},
      {std::string(64, '0'), false},
  };
  for (const Case& c : cases) {
    auto r = vorn::tls::check_end_entity(PinSha256{c.pin}, der);
    EXPECT_EQ(r.has_value(), c.accepted) << '"' << c.pin << '"';
    if (!r) {
      EXPECT_EQ(r.error(), vorn::tls::kPinMismatchText);
    }
  }
  EXPECT_TRUE(vorn::tls::check_end_entity(AcceptAny{}, der));
  auto web = vorn::tls::check_end_entity(WebPki{}, der);
  ASSERT_FALSE(web);
  EXPECT_EQ(web.error(), "webpki trust must use the system verifier");
}

// The network thread runs on through the program's exit, so a configuration
// may be built after static destructors have run; it must still find a live
// provider. Run in a fresh process, where the handler registered first runs
// after the provider's destructor would have.
void build_config_at_exit() {
  const std::string text = vorn::tls::build_client_config(PinSha256{"ab"}).debug_text();
  if (text.find("GnuTLS") == std::string::npos) std::_Exit(2);
}

TEST(TlsConfigDebug, BuildsAfterStaticDestructorsHaveRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(build_config_at_exit);
        (void)vorn::tls::build_client_config(AcceptAny{});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
