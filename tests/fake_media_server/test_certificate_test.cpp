// Certificates made at test time, as the TLS layer of GLib (the one the
// client and the fake server use) sees them: certificate and key load as
// one identity, the pin is the SHA-256 of the DER GLib reads from the PEM,
// the names and validity window hold, and an issued certificate chains to
// its authority.

#include <gio/gio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_certificate.hpp"

namespace vorn::test_support {
namespace {

using namespace std::chrono_literals;

struct GObjectDeleter {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using Owned = std::unique_ptr<T, GObjectDeleter>;

Owned<GTlsCertificate> load(const std::string& pem) {
  GError* error = nullptr;
  GTlsCertificate* c = g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &error);
  EXPECT_NE(c, nullptr) << (error != nullptr ? error->message : "");
  g_clear_error(&error);
  return Owned<GTlsCertificate>(c);
}

// The DER bytes GLib holds for the certificate.
std::vector<std::uint8_t> der_of(GTlsCertificate* c) {
  GByteArray* der = nullptr;
  g_object_get(c, "certificate", &der, nullptr);
  std::vector<std::uint8_t> out(der->data, der->data + der->len);
  g_byte_array_unref(der);
  return out;
}

GTlsCertificateFlags verify(GTlsCertificate* cert, GSocketConnectable* identity, GTlsCertificate* anchor) {
  return g_tls_certificate_verify(cert, identity, anchor);
}

TEST(TestCertificate, LoadsWithItsKeyAndPinIsTheDigestOfTheLeafDer) {
  for (bool issued : {false, true}) {
    SCOPED_TRACE(issued ? "issued by an authority" : "self-signed");
    CertificateRequest request;
    request.issued_by_ca = issued;
    const TestCertificate made = make_test_certificate(request);
    // GLib reads the chain and the key (PKCS #8) as one server identity;
    // a handshake with it is the fake server's test.
    auto with_key = load(made.chain_pem() + made.key_pem);
    ASSERT_TRUE(with_key);
    EXPECT_EQ(der_of(with_key.get()), made.leaf_der);
    EXPECT_EQ(sha256_hex(der_of(with_key.get())), made.leaf_sha256);
    ASSERT_EQ(made.leaf_sha256.size(), 64u);
    EXPECT_EQ(made.leaf_sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    if (issued) {
      auto ca = load(made.ca_pem);
      ASSERT_TRUE(ca);
      EXPECT_EQ(der_of(ca.get()), made.ca_der);
      EXPECT_EQ(sha256_hex(made.ca_der), made.ca_sha256);
      EXPECT_NE(made.ca_sha256, made.leaf_sha256);
      // The chain PEM carries the authority as the leaf's issuer.
      EXPECT_NE(g_tls_certificate_get_issuer(with_key.get()), nullptr);
    } else {
      EXPECT_TRUE(made.ca_pem.empty());
      EXPECT_TRUE(made.ca_sha256.empty());
    }
  }
}

TEST(TestCertificate, TwoCertificatesDiffer) {
  EXPECT_NE(make_test_certificate().leaf_sha256, make_test_certificate().leaf_sha256);
}

// Names and windows, checked against the certificate itself as trust
// anchor (self-signed) or against its authority.
TEST(TestCertificate, NamesWindowsAndIssuerAsTlsSeesThem) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* what;
    CertificateRequest request;
    const char* host;  // identity checked
    bool ip;
    GTlsCertificateFlags expected;
  };
  CertificateRequest named;
  named.dns_names = {"media.test", "other.test"};
  named.ip_addresses = {"127.0.0.2", "::1"};
  CertificateRequest expired;
  expired.not_before = now - 48h;
  expired.not_after = now - 24h;
  CertificateRequest future;
  future.not_before = now + 24h;
  future.not_after = now + 48h;
  CertificateRequest issued = named;
  issued.issued_by_ca = true;
  CertificateRequest issued_expired = expired;
  issued_expired.issued_by_ca = true;
  const std::vector<Case> cases = {
      {"default names: localhost", {}, "localhost", false, GTlsCertificateFlags(0)},
      {"default names: 127.0.0.1", {}, "127.0.0.1", true, GTlsCertificateFlags(0)},
      {"default names exclude 127.0.0.2", {}, "127.0.0.2", true, G_TLS_CERTIFICATE_BAD_IDENTITY},
      {"second DNS name", named, "other.test", false, GTlsCertificateFlags(0)},
      {"IP name", named, "127.0.0.2", true, GTlsCertificateFlags(0)},
      {"IPv6 name", named, "::1", true, GTlsCertificateFlags(0)},
      {"unlisted name", named, "localhost", false, G_TLS_CERTIFICATE_BAD_IDENTITY},
      {"expired", expired, "localhost", false, G_TLS_CERTIFICATE_EXPIRED},
      {"not yet valid", future, "localhost", false, G_TLS_CERTIFICATE_NOT_ACTIVATED},
      {"issued, IP name", issued, "127.0.0.2", true, GTlsCertificateFlags(0)},
      {"issued, expired leaf", issued_expired, "localhost", false, G_TLS_CERTIFICATE_EXPIRED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TestCertificate made = make_test_certificate(c.request);
    auto leaf = load(made.chain_pem() + made.key_pem);
    auto anchor = load(c.request.issued_by_ca ? made.ca_pem : made.cert_pem);
    ASSERT_TRUE(leaf && anchor);
    Owned<GSocketConnectable> identity(
        c.ip ? G_SOCKET_CONNECTABLE(g_inet_socket_address_new_from_string(c.host, 443))
             : g_network_address_new(c.host, 443));
    ASSERT_TRUE(identity);
    EXPECT_EQ(verify(leaf.get(), identity.get(), anchor.get()), c.expected);
  }
}

TEST(TestCertificate, IssuedLeafIsUnknownWithoutItsAuthority) {
  CertificateRequest request;
  request.issued_by_ca = true;
  const TestCertificate made = make_test_certificate(request);
  const TestCertificate stranger = make_test_certificate(request);
  auto leaf = load(made.cert_pem);
  auto wrong_anchor = load(stranger.ca_pem);
  Owned<GSocketConnectable> identity(g_network_address_new("localhost", 443));
  EXPECT_TRUE(verify(leaf.get(), identity.get(), wrong_anchor.get()) & G_TLS_CERTIFICATE_UNKNOWN_CA);
}

TEST(TestCertificate, RefusesAnAddressThatIsNot) {
  CertificateRequest request;
  request.ip_addresses = {"localhost"};
  EXPECT_THROW((void)make_test_certificate(request), std::runtime_error);
}

}  // namespace
}  // namespace vorn::test_support
