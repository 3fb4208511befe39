#pragma once
// The "http" add-on plugin: requests on behalf of the page, over
// libs/vorn-net, each bounded by its deadline.
//
//   fetch {url, method?, headers? [[name, value], ...], data? (Base64)} -> rid
//   fetch_send {rid} -> {status, statusText, url, headers, rid}   (rid: the body)
//   fetch_read_body {rid} -> the body as Base64 text, then null (its end)
//   fetch_cancel {rid}, fetch_cancel_body {rid}
//
// The URL, as the WHATWG parser normalises it, must match a granted URL
// pattern ("url not allowed on the configured scope: " + URL otherwise),
// and the request is sent to exactly that URL. Redirects are followed here,
// at most kMaxRedirects, each target checked against the scope again first.
// The body is read whole (bounded by the client's body cap) before
// fetch_send answers; fetch_read_body then hands it over.
//
// Threads: the commands return at once; fetch_send runs as a task of the
// process's runtime (rt::global_runtime()) and answers from there.

#include <chrono>
#include <cstddef>
#include <memory>

#include "vorn/shell/core/plugin.hpp"

namespace vorn::tls {
class TlsConfig;
}

namespace vorn::shell {

inline constexpr int kMaxRedirects = 10;

struct HttpPluginSettings {
  std::chrono::milliseconds connect_limit{10'000};
  std::chrono::milliseconds deadline{60'000};
  std::size_t body_cap = std::size_t{64} << 20;
  /// The trust for https URLs; null: the public roots.
  std::shared_ptr<const tls::TlsConfig> tls;
};

[[nodiscard]] ShellPlugin http_plugin(HttpPluginSettings settings = {});

}  // namespace vorn::shell
