#pragma once
// Url: a URL parsed and serialised by the WHATWG URL rules (the rules that
// browsers apply to the address bar, links and `new URL(...)`).
//
// Covered: special schemes ("http", "https", "ws", "wss", "ftp", "file") and
// their default ports, userinfo, IPv4 hosts in all their number forms, IPv6
// hosts, opaque hosts of other schemes, the percent-encode sets of each
// component, "." and ".." path segments (also percent-encoded), Windows drive
// letters in "file" URLs, opaque paths ("mailto:x", "vorn:..."), and
// resolution against a base URL.
//
// Domain names: ASCII names are lowercased and checked (labels "xn--" must
// be valid Punycode); a host name with non-ASCII characters is refused with
// an error, since mapping it needs the Unicode IDNA tables, which this
// library does not carry.
//
// Input is UTF-8; ill-formed sequences are read as U+FFFD. A Url is a plain
// value: copyable, immutable, safe to share between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"

namespace vorn::url {

class Url {
 public:
  /// Parses an absolute URL. Error: a short clear text.
  [[nodiscard]] static Result<Url, std::string> parse(std::string_view input);
  /// Parses `input` relative to `base` (an absolute URL may ignore it).
  [[nodiscard]] static Result<Url, std::string> parse(std::string_view input, const Url& base);

  /// The serialisation ("https://a.example/p?q#f").
  [[nodiscard]] const std::string& href() const { return href_; }
  /// The scheme, lower case, without ':'.
  [[nodiscard]] std::string_view scheme() const { return scheme_; }
  /// Percent-encoded userinfo; empty when none.
  [[nodiscard]] std::string_view username() const { return username_; }
  [[nodiscard]] std::string_view password() const { return password_; }
  /// The serialised host ("a.example", "127.0.0.1", "[::1]"); empty when the
  /// URL has none (and for the empty host of "file:///p").
  [[nodiscard]] std::string_view host() const { return host_ ? std::string_view(*host_) : std::string_view(); }
  /// Whether the URL has a host at all (the empty host of "file:" counts).
  [[nodiscard]] bool has_host() const { return host_.has_value(); }
  /// The port; nullopt when none is given or it is the scheme's default.
  [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
  /// The serialised path ("/a/b", or the whole opaque path "x@y").
  [[nodiscard]] std::string_view pathname() const { return pathname_; }
  /// "" or "?" + query (also "" for an empty query).
  [[nodiscard]] std::string_view search() const;
  /// "" or "#" + fragment (also "" for an empty fragment).
  [[nodiscard]] std::string_view hash() const;
  /// True for the special schemes listed above.
  [[nodiscard]] bool is_special() const;
  /// True when the path is opaque ("mailto:x").
  [[nodiscard]] bool has_opaque_path() const { return opaque_path_; }

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class Parser;
  void serialise();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  // The segments of a hierarchical path; one element, the whole path, when
  // it is opaque.
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  // Filled by serialise(): href_ and the components that views point into.
  std::string href_;
  std::string pathname_;
  std::size_t query_at_ = 0;     // offset of "?" in href_ (when query_)
  std::size_t fragment_at_ = 0;  // offset of "#" in href_ (when fragment_)
};

/// The default port of a special scheme ("http" -> 80); nullopt otherwise.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace vorn::url
