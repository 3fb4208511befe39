// VornTrustVerifier: the GTlsDatabase that applies AcceptAny and PinSha256.
#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include <mutex>
#include <span>

#include "databases.hpp"

namespace vorn::tls::detail {

std::shared_ptr<const CryptoProvider> default_provider() {
  // Never destroyed: the network thread runs on through the program's exit
  // and may still build a configuration after static destructors have run.
  static const auto* const provider = new std::shared_ptr<const CryptoProvider>(
      std::make_shared<const CryptoProvider>(CryptoProvider{"GnuTLS", gnutls_check_version(nullptr)}));
  return *provider;
}

std::string certificate_der(GTlsCertificate* cert) {
  GByteArray* der = nullptr;
  g_object_get(cert, "certificate", &der, nullptr);
  if (!der) return {};
  std::string out(reinterpret_cast<const char*>(der->data), der->len);
  g_byte_array_unref(der);
  return out;
}


namespace {
// No certificate store behind our databases: every lookup finds nothing.
GTlsCertificate* lookup_issuer_none(GTlsDatabase*, GTlsCertificate*, GTlsInteraction*, GTlsDatabaseLookupFlags,
                                    GCancellable*, GError**) {
  return nullptr;
}
GList* lookup_issued_by_none(GTlsDatabase*, GByteArray*, GTlsInteraction*, GTlsDatabaseLookupFlags, GCancellable*,
                             GError**) {
  return nullptr;
}
gchar* create_handle_none(GTlsDatabase*, GTlsCertificate*) { return nullptr; }
GTlsCertificate* lookup_for_handle_none(GTlsDatabase*, const gchar*, GTlsInteraction*, GTlsDatabaseLookupFlags,
                                        GCancellable*, GError**) {
  return nullptr;
}
}  // namespace

void install_empty_lookups(GTlsDatabaseClass* klass) {
  klass->lookup_certificate_issuer = lookup_issuer_none;
  klass->lookup_certificates_issued_by = lookup_issued_by_none;
  klass->create_certificate_handle = create_handle_none;
  klass->lookup_certificate_for_handle = lookup_for_handle_none;
}

}  // namespace vorn::tls::detail

namespace {

using vorn::tls::detail::CryptoProvider;

struct VornTrustVerifier {
  GTlsDatabase parent;
  // Set once by trust_verifier_new, freed in finalize.
  vorn::tls::ServerTrust* trust;
  std::shared_ptr<const CryptoProvider>* provider;
};
struct VornTrustVerifierClass {
  GTlsDatabaseClass parent_class;
};

G_DEFINE_TYPE(VornTrustVerifier, vorn_trust_verifier, G_TYPE_TLS_DATABASE)

// The fields are set once, before the verifier is shared, and read by the
// TLS handshake threads and whichever thread drops the last reference.
// GLib's atomic reference count orders that, but ThreadSanitizer cannot see
// inside GLib; this lock states the same order in a form it sees. Held only
// for the short field accesses.
std::mutex g_fields;

GTlsCertificateFlags verifier_verify_chain(GTlsDatabase* db, GTlsCertificate* chain, const gchar* /*purpose*/,
                                           GSocketConnectable* /*identity*/, GTlsInteraction* /*interaction*/,
                                           GTlsDatabaseVerifyFlags /*flags*/, GCancellable* cancellable,
                                           GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return G_TLS_CERTIFICATE_GENERIC_ERROR;
  auto* self = reinterpret_cast<VornTrustVerifier*>(db);
  const std::string der = vorn::tls::detail::certificate_der(chain);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size());
  // Only the leaf counts: intermediates, name, OCSP and dates are ignored.
  // A refusal is a plain flag; glib-networking then fails the handshake and
  // the caller recovers our text from check_end_entity.
  std::lock_guard lock(g_fields);
  if (der.empty() || !vorn::tls::check_end_entity(*self->trust, bytes)) return G_TLS_CERTIFICATE_GENERIC_ERROR;
  return GTlsCertificateFlags(0);
}

void vorn_trust_verifier_finalize(GObject* object) {
  auto* self = reinterpret_cast<VornTrustVerifier*>(object);
  {
    std::lock_guard lock(g_fields);
    delete self->trust;
    delete self->provider;
  }
  G_OBJECT_CLASS(vorn_trust_verifier_parent_class)->finalize(object);
}

void vorn_trust_verifier_class_init(VornTrustVerifierClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = vorn_trust_verifier_finalize;
  auto* db = G_TLS_DATABASE_CLASS(klass);
  db->verify_chain = verifier_verify_chain;
  vorn::tls::detail::install_empty_lookups(db);
}

void vorn_trust_verifier_init(VornTrustVerifier* self) {
  self->trust = nullptr;
  self->provider = nullptr;
}

}  // namespace

namespace vorn::tls::detail {

GTlsDatabase* trust_verifier_new(ServerTrust trust, std::shared_ptr<const CryptoProvider> provider) {
  auto* self = static_cast<VornTrustVerifier*>(g_object_new(vorn_trust_verifier_get_type(), nullptr));
  std::lock_guard lock(g_fields);
  self->trust = new ServerTrust(std::move(trust));
  self->provider = new std::shared_ptr<const CryptoProvider>(std::move(provider));
  return G_TLS_DATABASE(self);
}

std::string trust_verifier_debug_text(GTlsDatabase* verifier) {
  auto* self = reinterpret_cast<VornTrustVerifier*>(verifier);
  std::lock_guard lock(g_fields);
  const CryptoProvider& p = **self->provider;
  return fmt::format("TrustVerifier {{ trust: {}, provider: CryptoProvider {{ library: \"{}\", version: \"{}\" }} }}",
                     debug_text(*self->trust), p.library, p.version);
}

}  // namespace vorn::tls::detail
