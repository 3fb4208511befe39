#pragma once
// The two GTlsDatabase subclasses behind TlsConfig (private to vorn-tls).
//
// VornTrustVerifier: applies AcceptAny or PinSha256 in verify_chain. The
// handshake itself (signatures, key possession) stays GnuTLS's; only the
// question "is this peer certificate acceptable" is answered here.
// VornWebPkiDatabase: the standard chain, name and date checks against the
// compiled-in root set, done by GnuTLS over an in-memory trust list.
//
// Both are immutable after construction and safe to use from any thread
// (glib-networking calls verify_chain from its handshake thread).

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "vorn/tls/trust.hpp"

namespace vorn::tls::detail {

/// The cryptographic provider a verifier shares with its configuration:
/// GnuTLS, whose standard algorithms verify the handshake signatures.
struct CryptoProvider {
  std::string library;  // "GnuTLS"
  std::string version;  // gnutls_check_version(nullptr)
};
[[nodiscard]] std::shared_ptr<const CryptoProvider> default_provider();

/// A new VornTrustVerifier (full reference) for AcceptAny or PinSha256.
[[nodiscard]] GTlsDatabase* trust_verifier_new(ServerTrust trust, std::shared_ptr<const CryptoProvider> provider);
/// "TrustVerifier { trust: PinSha256(\"..\"), provider: CryptoProvider { ... } }"
[[nodiscard]] std::string trust_verifier_debug_text(GTlsDatabase* verifier);

/// The process's one VornWebPkiDatabase over the compiled-in roots
/// (borrowed; lives for the process).
[[nodiscard]] GTlsDatabase* web_pki_database();
/// A new VornWebPkiDatabase (full reference) over the given PEM roots only.
[[nodiscard]] Result<GTlsDatabase*, std::string> web_pki_database_new(const std::vector<std::string>& root_pems);
[[nodiscard]] std::size_t web_pki_database_anchor_count(GTlsDatabase* db);

/// Fills the class's certificate lookups with ones that find nothing (our
/// databases hold no store to look in).
void install_empty_lookups(GTlsDatabaseClass* klass);

/// The DER bytes of one GTlsCertificate.
[[nodiscard]] std::string certificate_der(GTlsCertificate* cert);

}  // namespace vorn::tls::detail
