#pragma once
// Certificates made while a test runs (GnuTLS): a self-signed server
// certificate, or a certificate authority and a server certificate it
// issued, with the names and validity window a test asks for. Keys are
// ECDSA P-256, so making one costs a millisecond or so.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::test_support {

struct CertificateRequest {
  /// The subject's common name.
  std::string common_name = "vorn-test-server";
  /// Subject alternative names: DNS names and IP addresses (IPv4 dotted or
  /// IPv6 text). By default the server answers as localhost and 127.0.0.1.
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  /// Validity window; the default covers now. A window wholly in the past
  /// makes an expired certificate.
  std::chrono::system_clock::time_point not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
  std::chrono::system_clock::time_point not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
  /// Issued by a certificate authority made for it (returned too) rather
  /// than signed by its own key.
  bool issued_by_ca = false;
};

struct TestCertificate {
  std::string cert_pem;                 // the server (leaf) certificate
  std::string key_pem;                  // its private key, PKCS #8, unencrypted
  std::vector<std::uint8_t> leaf_der;   // the leaf certificate's DER bytes
  std::string leaf_sha256;              // lower-case hex SHA-256 of leaf_der (64 digits)
  // Empty for a self-signed certificate.
  std::string ca_pem;
  std::vector<std::uint8_t> ca_der;
  std::string ca_sha256;

  /// What a server presents: the leaf, then the authority when there is one.
  [[nodiscard]] std::string chain_pem() const { return cert_pem + ca_pem; }
};

/// Makes a new key pair and certificate (and authority) as asked; throws
/// std::runtime_error naming the GnuTLS step that failed.
[[nodiscard]] TestCertificate make_test_certificate(const CertificateRequest& request = {});

/// Lower-case hex SHA-256 of `bytes`.
[[nodiscard]] std::string sha256_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace vorn::test_support
