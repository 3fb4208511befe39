// How a server is reached: the options of select_server's arguments, the
// trust for a host, the host in a URL, and the session's HTTP settings.

#include <arpa/inet.h>

#include <fmt/format.h>

#include "vorn/client/client.hpp"

namespace vorn::client {

std::optional<ConnectOptions> connect_options_from_args(std::optional<std::string> token,
                                                        std::optional<std::string> cert_sha256,
                                                        std::optional<bool> use_tls) {
  if (use_tls == false) {
    if (!token) return std::nullopt;
    return ConnectOptions{.token = std::move(token), .tls = std::nullopt};
  }
  if (!token && !cert_sha256 && !use_tls) return std::nullopt;
  return ConnectOptions{.token = std::move(token), .tls = TlsOptions{.pin = std::move(cert_sha256)}};
}

tls::ServerTrust trust_for_host(std::string_view host, const std::optional<std::string>& pin) {
  if (tls::is_loopback_host(host) || !pin) return tls::AcceptAny{};
  return tls::PinSha256{*pin};
}

namespace {

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_ipv6_address(const std::string& text) {
  in6_addr addr{};
  return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

// A zone names an interface: letters, digits and the unreserved marks, so
// it needs no escaping beyond the "%25" that introduces it.
bool is_zone(std::string_view zone) {
  if (zone.empty() || zone.size() > 64) return false;
  for (unsigned char c : zone)
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  return true;
}

// "fe80::1" or "fe80::1%eth0" -> "[fe80::1]" / "[fe80::1%25eth0]"; none when
// it is no IPv6 address.
std::optional<std::string> bracketed_ipv6(std::string_view text) {
  const auto percent = text.find('%');
  const std::string address(text.substr(0, percent));
  if (!is_ipv6_address(address)) return std::nullopt;
  if (percent == std::string_view::npos) return "[" + address + "]";
  const std::string_view zone = text.substr(percent + 1);
  if (!is_zone(zone)) return std::nullopt;
  return fmt::format("[{}%25{}]", address, zone);
}

bool is_dotted_ipv4_shape(std::string_view text) {
  for (char c : text)
    if (c != '.' && (c < '0' || c > '9')) return false;
  return true;
}

bool is_ipv4_address(const std::string& text) {
  in_addr addr{};
  return ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// A DNS name: dot-separated labels of letters, digits, '-' and '_' (mDNS
// names carry them), none empty or longer than 63, not starting or ending
// with '-'; one trailing dot allowed.
bool is_host_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
      if (!ascii_alnum(c) && c != '-' && c != '_') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<std::string, std::string> url_host(std::string_view host) {
  auto refused = [&] { return fail(fmt::format("Invalid server host: '{}'", host)); };
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3) return refused();
    if (auto v6 = bracketed_ipv6(host.substr(1, host.size() - 2))) return *v6;
    return refused();
  }
  if (host.find(':') != std::string_view::npos) {
    if (auto v6 = bracketed_ipv6(host)) return *v6;
    return refused();
  }
  if (is_dotted_ipv4_shape(host)) {
    if (is_ipv4_address(std::string(host))) return std::string(host);
    return refused();
  }
  if (is_host_name(host)) return std::string(host);
  return refused();
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

net::HttpSettings session_http_settings() {
  net::HttpSettings s;
  s.connect_limit = kConnectLimit.get();
  s.deadline = kRequestDeadline.get();
  return s;
}

net::HttpClient build_plain_http_client() { return net::HttpClient::create(session_http_settings()); }

}  // namespace vorn::client
