/*
 * Turns a trust policy into a shared TLS configuration and holds the checks that policy needs. The
 * builders pair the policy with a certificate database: a custom verifier for AcceptAny and
 * PinSha256, or a GnuTLS-backed one for WebPki. During a handshake the custom verifier calls back
 * into check_end_entity, which hashes the leaf and compares it with the pin. The configuration is
 * filled in before it is wrapped as const, and copies share it.
 */
#include "vorn/tls/trust.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>

#include "databases.hpp"

namespace vorn::tls {

namespace {

// The pin in Rust-like quoted debug form: quotes and backslashes escaped,
// control characters as \n, \t, \r or \u{..}. Not named `quoted`: a call
// with a std::string would find std::quoted by argument lookup wherever
// <iomanip> or <filesystem> is visible.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up are not negative and taken for control characters; UTF-8
  // passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string debug_text(const ServerTrust& trust) {
  struct V {
    std::string operator()(const AcceptAny&) const { return "AcceptAny"; }
    std::string operator()(const PinSha256& p) const { return "PinSha256(" + debug_quoted(p.pin) + ")"; }
    std::string operator()(const WebPki&) const { return "WebPki"; }
  };
  return std::visit(V{}, trust);
}

std::string sha256_hex(std::span<const std::uint8_t> der) {
  std::array<unsigned char, 32> digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    // High half first: 0xaf gives "af".
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

Result<void, std::string> check_end_entity(const ServerTrust& trust, std::span<const std::uint8_t> leaf_der) {
  if (std::holds_alternative<AcceptAny>(trust)) return {};
  if (std::holds_alternative<WebPki>(trust)) return fail(std::string(kWebPkiMisuseText));
  const std::string& pin = std::get<PinSha256>(trust).pin;
  const std::string actual = sha256_hex(leaf_der);
  // Equal length keeps the index below in range. A pin written with colons has 95 characters, not
  // 64, and is refused here.
  if (pin.size() == actual.size()) {
    bool same = true;
    // Only the pin is folded, since sha256_hex already gives lower case.
    for (std::size_t i = 0; i < pin.size(); ++i) same = same && fold_ascii(pin[i]) == actual[i];
    if (same) return {};
  }
  return fail(std::string(kPinMismatchText));
}

bool is_loopback_host(std::string_view host) {
  auto bracket = [](char c) { return c == '[' || c == ']'; };
  while (!host.empty() && bracket(host.front())) host.remove_prefix(1);
  while (!host.empty() && bracket(host.back())) host.remove_suffix(1);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool tls_version_acceptable(int glib_version) noexcept {
  return glib_version == G_TLS_PROTOCOL_VERSION_TLS_1_2 || glib_version == G_TLS_PROTOCOL_VERSION_TLS_1_3;
}

// The owned flag tells whether this object holds a reference to drop. It must be set wherever
// database is a new object, and left false for the process-wide one.
struct TlsConfig::Impl {
  ServerTrust trust;
  std::shared_ptr<const detail::CryptoProvider> provider;
  GTlsDatabase* database = nullptr;  // owned for the custom verifier, borrowed for WebPki
  bool owned = false;
  ~Impl() {
    if (owned && database) g_object_unref(database);
  }
};

const ServerTrust& TlsConfig::trust() const { return impl_->trust; }

_GTlsDatabase* TlsConfig::database() const { return impl_->database; }

std::string TlsConfig::debug_text() const {
  const std::string verifier =
      std::holds_alternative<WebPki>(impl_->trust)
          ? fmt::format("WebPki roots ({} anchors)", detail::web_pki_database_anchor_count(impl_->database))
          : detail::trust_verifier_debug_text(impl_->database);
  // Qualified because the member of the same name hides the free function.
  return fmt::format("TlsConfig {{ trust: {}, verifier: {} }}", tls::debug_text(impl_->trust), verifier);
}

TlsConfig build_client_config(ServerTrust trust) {
  auto impl = std::make_shared<TlsConfig::Impl>();
  impl->provider = detail::default_provider();
  if (std::holds_alternative<WebPki>(trust)) {
    impl->database = detail::web_pki_database();
  } else {
    // The verifier gets its own copy of trust, which is still needed for the move below.
    impl->database = detail::trust_verifier_new(trust, impl->provider);
    impl->owned = true;
  }
  impl->trust = std::move(trust);
  return TlsConfig(std::move(impl));
}

Result<TlsConfig, std::string> build_web_pki_config(const std::vector<std::string>& root_pems) {
  auto database = detail::web_pki_database_new(root_pems);
  // Returns before anything is allocated here, so no reference is left to release.
  if (!database) return fail(std::move(database).error());
  auto impl = std::make_shared<TlsConfig::Impl>();
  impl->provider = detail::default_provider();
  // The new database arrives as a full reference; setting owned hands it to Impl, which drops it
  // with the last copy.
  impl->database = *database;
  impl->owned = true;
  impl->trust = WebPki{};
  return TlsConfig(std::move(impl));
}

}  // namespace vorn::tls
