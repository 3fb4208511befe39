/*
 * Builds X.509 certificates in memory with GnuTLS. make_test_certificate takes a fresh key, fills
 * in a certificate with the requested names and window, has it signed by its own key or by an
 * authority made on the spot, and exports the result as PEM, DER and digest. Names and extensions
 * must be set before signing, because the signature covers them. GnuTLS status codes go through
 * check, so a failing step ends the whole run with an exception, and the owning handles release
 * what was made until then.
 */
#include "test_certificate.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace vorn::test_support {

namespace {

// GnuTLS reports errors as negative codes, so zero and positive results pass. `step` goes into the
// message because the error text alone does not tell which call failed.
void check(int rc, const char* step) {
  if (rc < 0) throw std::runtime_error(std::string("test certificate: ") + step + ": " + gnutls_strerror(rc));
}

// Frees the key when its owner goes out of scope, also when a later check throws.
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter>;
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

// The handle gets its owner right after init, so a failed generate still frees it.
// GNUTLS_CURVE_TO_BITS packs the curve into the bits argument, which selects exactly this curve
// instead of one picked by size.
Key new_key() {
  gnutls_x509_privkey_t k = nullptr;
  check(gnutls_x509_privkey_init(&k), "key init");
  Key key(k);
  check(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generate");
  return key;
}

// Takes over the buffer GnuTLS allocated: copies it, then releases it with gnutls_free. The
// caller's `d.data` dangles afterwards and must not be read or freed again.
std::string export_text(gnutls_datum_t d) {
  std::string out(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return out;
}

std::vector<std::uint8_t> export_bytes(gnutls_datum_t d) {
  std::vector<std::uint8_t> out(d.data, d.data + d.size);
  gnutls_free(d.data);
  return out;
}

// The certificate as PEM text and as DER bytes with their digest.
void export_certificate(gnutls_x509_crt_t crt, std::string& pem, std::vector<std::uint8_t>& der, std::string& sha256);

// Needs the public key to be set already, as the id is a hash of it. `size` goes in as the
// capacity (64) and comes back as the length used, 20 bytes for SHA-1, so the unused tail of the
// array stays out of the certificate.
void set_key_id(gnutls_x509_crt_t crt) {
  std::array<unsigned char, 64> id{};
  size_t size = id.size();
  check(gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA1, id.data(), &size), "key id");
  check(gnutls_x509_crt_set_subject_key_id(crt, id.data(), size), "subject key id");
}

// The fields every certificate made here has: version 3, a random serial,
// the window, the subject's common name and its public key.
Crt new_certificate(gnutls_x509_privkey_t key, const std::string& common_name,
                    std::chrono::system_clock::time_point not_before,
                    std::chrono::system_clock::time_point not_after) {
  gnutls_x509_crt_t c = nullptr;
  check(gnutls_x509_crt_init(&c), "certificate init");
  Crt crt(c);
  check(gnutls_x509_crt_set_version(c, 3), "version");
  std::array<unsigned char, 16> serial{};
  check(gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()), "serial");
  // DER integers are signed, so a set top bit would make the serial negative. The two masks
  // together turn a first byte of 0x80 into 0x01 and 0xff into 0x7f.
  serial[0] &= 0x7f;  // a positive number
  serial[0] |= 0x01;  // without a leading zero octet
  check(gnutls_x509_crt_set_serial(c, serial.data(), serial.size()), "serial");
  check(gnutls_x509_crt_set_activation_time(c, std::chrono::system_clock::to_time_t(not_before)), "not before");
  check(gnutls_x509_crt_set_expiration_time(c, std::chrono::system_clock::to_time_t(not_after)), "not after");
  check(gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                      static_cast<unsigned>(common_name.size())),
        "common name");
  check(gnutls_x509_crt_set_key(c, key), "public key");
  // Has to follow gnutls_x509_crt_set_key, from which the id is derived.
  set_key_id(c);
  return crt;
}

void add_ip_name(gnutls_x509_crt_t crt, const std::string& text) {
  unsigned char raw[16];
  unsigned size = 0;
  if (inet_pton(AF_INET, text.c_str(), raw) == 1) size = 4;
  else if (inet_pton(AF_INET6, text.c_str(), raw) == 1) size = 16;
  else throw std::runtime_error("test certificate: not an IP address: " + text);
  check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, raw, size, GNUTLS_FSAN_APPEND),
        "IP address name");
}

}  // namespace

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  std::array<unsigned char, 32> digest{};
  check(gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.data()), "SHA-256");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // High half first, so the byte 0xa5 gives "a5"; 32 bytes make 64 digits.
  for (unsigned char b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

namespace {

// `d` can be reused because export_text has already freed the PEM buffer. The digest is taken over
// the DER bytes, not the PEM text.
void export_certificate(gnutls_x509_crt_t crt, std::string& pem, std::vector<std::uint8_t>& der, std::string& sha256) {
  gnutls_datum_t d{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &d), "PEM");
  pem = export_text(d);
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d), "DER");
  der = export_bytes(d);
  sha256 = sha256_hex(der);
}

}  // namespace

TestCertificate make_test_certificate(const CertificateRequest& request) {
  TestCertificate out;
  Key leaf_key = new_key();
  Crt leaf = new_certificate(leaf_key.get(), request.common_name, request.not_before, request.not_after);
  // 0 marks the leaf as no authority; -1 leaves out a path length limit.
  check(gnutls_x509_crt_set_basic_constraints(leaf.get(), 0, -1), "basic constraints");
  check(gnutls_x509_crt_set_key_usage(leaf.get(), GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
  check(gnutls_x509_crt_set_key_purpose_oid(leaf.get(), GNUTLS_KP_TLS_WWW_SERVER, 0), "key purpose");
  for (const auto& name : request.dns_names) {
    check(gnutls_x509_crt_set_subject_alt_name(leaf.get(), GNUTLS_SAN_DNSNAME, name.data(),
                                               static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND),
          "DNS name");
  }
  for (const auto& ip : request.ip_addresses) add_ip_name(leaf.get(), ip);

  if (request.issued_by_ca) {
    // The authority's window covers the leaf's, so an expired leaf is the
    // only thing wrong with it.
    Key ca_key = new_key();
    Crt ca = new_certificate(ca_key.get(), "Vorn Test Authority", request.not_before - std::chrono::hours(24),
                             std::chrono::system_clock::now() + std::chrono::hours(24 * 365));
    check(gnutls_x509_crt_set_basic_constraints(ca.get(), 1, -1), "authority constraints");
    check(gnutls_x509_crt_set_key_usage(ca.get(), GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
          "authority key usage");
    // Subject and issuer are the same certificate, which makes the authority self-signed.
    check(gnutls_x509_crt_sign2(ca.get(), ca.get(), ca_key.get(), GNUTLS_DIG_SHA256, 0), "authority sign");
    std::array<unsigned char, 64> ca_id{};
    size_t size = ca_id.size();
    check(gnutls_x509_crt_get_subject_key_id(ca.get(), ca_id.data(), &size, nullptr), "authority key id");
    // Copies the authority's subject key id into the leaf, so that a verifier can match the two.
    // It must happen before the leaf is signed.
    check(gnutls_x509_crt_set_authority_key_id(leaf.get(), ca_id.data(), size), "authority key id");
    check(gnutls_x509_crt_sign2(leaf.get(), ca.get(), ca_key.get(), GNUTLS_DIG_SHA256, 0), "sign");
    export_certificate(ca.get(), out.ca_pem, out.ca_der, out.ca_sha256);
  } else {
    check(gnutls_x509_crt_sign2(leaf.get(), leaf.get(), leaf_key.get(), GNUTLS_DIG_SHA256, 0), "self-sign");
  }

  // Both branches have signed the leaf by now; exporting it earlier would give a certificate
  // without its signature.
  export_certificate(leaf.get(), out.cert_pem, out.leaf_der, out.leaf_sha256);
  gnutls_datum_t d{};
  // No password together with GNUTLS_PKCS_PLAIN writes the key unencrypted.
  check(gnutls_x509_privkey_export2_pkcs8(leaf_key.get(), GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &d),
        "key PEM");
  out.key_pem = export_text(d);
  return out;
}

}  // namespace vorn::test_support
