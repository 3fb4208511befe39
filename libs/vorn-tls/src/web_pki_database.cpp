// VornWebPkiDatabase: standard verification against the compiled-in roots.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <string>
#include <string_view>
#include <vector>

#include "databases.hpp"
#include "vorn/base/panic.hpp"
#include "web_pki_roots.hpp"

namespace {

struct VornWebPkiDatabase {
  GTlsDatabase parent;
  gnutls_x509_trust_list_t anchors;
  std::size_t anchor_count;
};
struct VornWebPkiDatabaseClass {
  GTlsDatabaseClass parent_class;
};

G_DEFINE_TYPE(VornWebPkiDatabase, vorn_web_pki_database, G_TYPE_TLS_DATABASE)

// The name to check the leaf against, from what the connection was made to.
std::string identity_name(GSocketConnectable* identity) {
  if (!identity) return {};
  if (G_IS_NETWORK_ADDRESS(identity)) return g_network_address_get_hostname(G_NETWORK_ADDRESS(identity));
  if (G_IS_NETWORK_SERVICE(identity)) return g_network_service_get_domain(G_NETWORK_SERVICE(identity));
  if (G_IS_INET_SOCKET_ADDRESS(identity)) {
    gchar* text = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(identity)));
    std::string out = text;
    g_free(text);
    return out;
  }
  return {};
}

GTlsCertificateFlags flags_of(unsigned status) {
  if (status == 0) return GTlsCertificateFlags(0);
  unsigned out = 0;
  if (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA)) out |= G_TLS_CERTIFICATE_UNKNOWN_CA;
  if (status & GNUTLS_CERT_EXPIRED) out |= G_TLS_CERTIFICATE_EXPIRED;
  if (status & GNUTLS_CERT_NOT_ACTIVATED) out |= G_TLS_CERTIFICATE_NOT_ACTIVATED;
  if (status & GNUTLS_CERT_UNEXPECTED_OWNER) out |= G_TLS_CERTIFICATE_BAD_IDENTITY;
  if (status & GNUTLS_CERT_REVOKED) out |= G_TLS_CERTIFICATE_REVOKED;
  if (status & GNUTLS_CERT_INSECURE_ALGORITHM) out |= G_TLS_CERTIFICATE_INSECURE;
  if (out == 0) out = G_TLS_CERTIFICATE_GENERIC_ERROR;
  return GTlsCertificateFlags(out);
}

GTlsCertificateFlags webpki_verify_chain(GTlsDatabase* db, GTlsCertificate* chain, const gchar* purpose,
                                         GSocketConnectable* identity, GTlsInteraction*, GTlsDatabaseVerifyFlags,
                                         GCancellable* cancellable, GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return G_TLS_CERTIFICATE_GENERIC_ERROR;
  auto* self = reinterpret_cast<VornWebPkiDatabase*>(db);
  std::vector<gnutls_x509_crt_t> certs;
  auto release = [&] {
    for (auto c : certs) gnutls_x509_crt_deinit(c);
  };
  for (GTlsCertificate* c = chain; c && certs.size() < 16; c = g_tls_certificate_get_issuer(c)) {
    const std::string der = vorn::tls::detail::certificate_der(c);
    gnutls_x509_crt_t crt = nullptr;
    gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                         static_cast<unsigned>(der.size())};
    if (gnutls_x509_crt_init(&crt) < 0) break;
    if (gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER) < 0) {
      gnutls_x509_crt_deinit(crt);
      release();
      return G_TLS_CERTIFICATE_GENERIC_ERROR;
    }
    certs.push_back(crt);
  }
  if (certs.empty()) return G_TLS_CERTIFICATE_GENERIC_ERROR;
  const std::string name = identity_name(identity);
  std::vector<gnutls_typed_vdata_st> data;
  if (!name.empty())
    data.push_back({GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(const_cast<char*>(name.c_str())), 0});
  const std::string server_purpose = purpose ? purpose : G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER;
  data.push_back(
      {GNUTLS_DT_KEY_PURPOSE_OID, reinterpret_cast<unsigned char*>(const_cast<char*>(server_purpose.c_str())), 0});
  unsigned status = 0;
  const int rc = gnutls_x509_trust_list_verify_crt2(self->anchors, certs.data(), static_cast<unsigned>(certs.size()),
                                                    data.data(), static_cast<unsigned>(data.size()), 0, &status,
                                                    nullptr);
  release();
  if (rc < 0) return G_TLS_CERTIFICATE_GENERIC_ERROR;
  // No name to check against is a refusal, not a pass.
  if (name.empty()) return GTlsCertificateFlags(flags_of(status) | G_TLS_CERTIFICATE_BAD_IDENTITY);
  return flags_of(status);
}

void vorn_web_pki_database_finalize(GObject* object) {
  auto* self = reinterpret_cast<VornWebPkiDatabase*>(object);
  if (self->anchors) gnutls_x509_trust_list_deinit(self->anchors, 1);
  G_OBJECT_CLASS(vorn_web_pki_database_parent_class)->finalize(object);
}

void vorn_web_pki_database_class_init(VornWebPkiDatabaseClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = vorn_web_pki_database_finalize;
  auto* db = G_TLS_DATABASE_CLASS(klass);
  db->verify_chain = webpki_verify_chain;
  vorn::tls::detail::install_empty_lookups(db);
}

void vorn_web_pki_database_init(VornWebPkiDatabase* self) {
  self->anchor_count = 0;
  if (gnutls_x509_trust_list_init(&self->anchors, 0) < 0) vorn::panic("web pki: trust list init failed");
}

// Adds the PEM texts' certificates as anchors; answers how many were read.
std::size_t add_anchors(VornWebPkiDatabase* self, const std::string_view* pems, std::size_t count) {
  std::size_t read = 0;
  for (std::size_t i = 0; i < count; ++i) {
    gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(pems[i].data())),
                         static_cast<unsigned>(pems[i].size())};
    const int added = gnutls_x509_trust_list_add_trust_mem(self->anchors, &datum, nullptr, GNUTLS_X509_FMT_PEM, 0, 0);
    if (added > 0) read += static_cast<std::size_t>(added);
  }
  self->anchor_count += read;
  return read;
}

VornWebPkiDatabase* new_web_pki_database() {
  return reinterpret_cast<VornWebPkiDatabase*>(g_object_new(vorn_web_pki_database_get_type(), nullptr));
}

}  // namespace

namespace vorn::tls {

namespace detail {
// The compiled-in anchors; nothing is read from disk.
GTlsDatabase* web_pki_database() {
  static GTlsDatabase* const db = [] {
    VornWebPkiDatabase* self = new_web_pki_database();
    if (add_anchors(self, kWebPkiRoots, kWebPkiRootCount) == 0)
      vorn::panic("web pki: no compiled-in root certificate could be read");
    return G_TLS_DATABASE(self);
  }();
  return db;
}

Result<GTlsDatabase*, std::string> web_pki_database_new(const std::vector<std::string>& root_pems) {
  VornWebPkiDatabase* self = new_web_pki_database();
  std::vector<std::string_view> views(root_pems.begin(), root_pems.end());
  if (add_anchors(self, views.data(), views.size()) == 0) {
    g_object_unref(self);
    return fail(std::string("no root certificate could be read"));
  }
  return G_TLS_DATABASE(self);
}

std::size_t web_pki_database_anchor_count(GTlsDatabase* db) {
  return reinterpret_cast<VornWebPkiDatabase*>(db)->anchor_count;
}
}  // namespace detail

std::size_t web_pki_anchor_count() { return detail::web_pki_database_anchor_count(detail::web_pki_database()); }

}  // namespace vorn::tls
