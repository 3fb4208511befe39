#pragma once
// How the media-server client trusts a TLS server, and the TLS client
// configuration built from that policy.
//
//   auto cfg = vorn::tls::build_client_config(vorn::tls::PinSha256{pin});
//   // hand cfg to vorn::net::HttpClient or vorn::net::connect_websocket
//
// `AcceptAny` and `PinSha256` are checked by our own certificate database
// (`TrustVerifier`, a GTlsDatabase subclass, see trust_verifier.hpp in the
// library's sources); `WebPki` uses the standard chain, name and date checks
// against a root set compiled into the program (never the system store).
// In every case the handshake signatures are verified by GnuTLS itself: a
// pin match cannot be satisfied by replaying someone else's certificate.
//
// Protocol versions: TLS 1.2 and 1.3 only. glib-networking 2.74 gives a
// connection GnuTLS's system priority and offers no per-connection (nor any
// environment) setting for it, and GnuTLS reads its system priority file
// once, before main. So the rule is applied per connection instead: vorn::net
// checks the negotiated version (`tls_version_acceptable`) as soon as the
// handshake is done and drops the connection, before any request byte is
// written, when it is below 1.2. Nothing process-wide is changed, so the web
// view's own TLS is left as the system has it.
//
// Thread-safety: all values here are immutable; a TlsConfig may be copied
// and used from any thread.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/base/result.hpp"

struct _GTlsDatabase;  // GLib's GTlsDatabase, kept out of this header

namespace vorn::tls {

/// Any certificate is accepted: no chain, name, date or pin check.
struct AcceptAny {
  friend bool operator==(const AcceptAny&, const AcceptAny&) = default;
};
/// Only the server certificate whose SHA-256 (lower-case hex of the leaf's
/// DER) equals the pin is accepted; ASCII letters of the pin fold to lower
/// case, nothing else is forgiven (no trimming, no separators).
struct PinSha256 {
  std::string pin;
  friend bool operator==(const PinSha256&, const PinSha256&) = default;
};
/// Standard Web PKI verification against the compiled-in public roots.
struct WebPki {
  friend bool operator==(const WebPki&, const WebPki&) = default;
};

using ServerTrust = std::variant<AcceptAny, PinSha256, WebPki>;

/// "AcceptAny", "WebPki", or "PinSha256(\"<pin>\")" (the pin in its quoted,
/// escaped form).
[[nodiscard]] std::string debug_text(const ServerTrust& trust);

/// Texts of the certificate check failures (the TLS error's message).
inline constexpr std::string_view kPinMismatchText = "server trust cert pin mismatch";
inline constexpr std::string_view kWebPkiMisuseText = "webpki trust must use the system verifier";

/// The lower-case hexadecimal SHA-256 of `der` (64 characters).
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> der);

/// The end-entity check of the custom verifier: AcceptAny accepts, a pin
/// compares against sha256_hex(leaf_der), WebPki is refused (it never gets
/// the custom verifier). The error is one of the texts above.
[[nodiscard]] Result<void, std::string> check_end_entity(const ServerTrust& trust,
                                                         std::span<const std::uint8_t> leaf_der);

/// True when `host`, with every leading and trailing '[' and ']' removed, is
/// byte for byte "localhost", "127.0.0.1" or "::1". No address parsing.
[[nodiscard]] bool is_loopback_host(std::string_view host);

/// True for a negotiated protocol version these configurations allow
/// (TLS 1.2 or 1.3); `glib_version` is a GTlsProtocolVersion value.
[[nodiscard]] bool tls_version_acceptable(int glib_version) noexcept;

/// A ready TLS client configuration: the trust policy and the certificate
/// database that applies it. Shared and immutable; cheap to copy.
class TlsConfig {
 public:
  struct Impl;
  explicit TlsConfig(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  [[nodiscard]] const ServerTrust& trust() const;
  /// The GTlsDatabase to install with soup_session_set_tls_database (or on a
  /// GTlsClientConnection). Borrowed: valid while any copy of this config
  /// lives; take a reference (g_object_ref) to keep it longer.
  [[nodiscard]] _GTlsDatabase* database() const;
  /// "TlsConfig { trust: ..., verifier: ... }" (the verifier's debug form for
  /// AcceptAny and PinSha256, "WebPki roots (N anchors)" otherwise).
  [[nodiscard]] std::string debug_text() const;

 private:
  std::shared_ptr<const Impl> impl_;
};

/// Builds the client configuration for `trust`. Never fails at run time: a
/// fault in the compiled-in roots is a programming error (panic).
[[nodiscard]] TlsConfig build_client_config(ServerTrust trust);

/// WebPki verification against the given roots (PEM texts) instead of the
/// compiled-in ones: for a client whose roots are its caller's choice (a
/// test passes an authority it made). Refused when no root can be read.
[[nodiscard]] Result<TlsConfig, std::string> build_web_pki_config(const std::vector<std::string>& root_pems);

/// The number of compiled-in public root certificates (diagnostics, tests).
[[nodiscard]] std::size_t web_pki_anchor_count();

}  // namespace vorn::tls
