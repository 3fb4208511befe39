#pragma once
// An HTTP client made at its first use, for the plugins that send requests:
// a session belongs to the network thread, which only a program that sends
// needs. The function may be called from any thread; every call returns a
// copy of the one client.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "vorn/net/http.hpp"

namespace vorn::shell {

[[nodiscard]] std::function<net::HttpClient()> lazy_http_client(std::chrono::milliseconds connect_limit,
                                                                std::chrono::milliseconds deadline,
                                                                std::size_t body_cap,
                                                                std::shared_ptr<const tls::TlsConfig> tls);

}  // namespace vorn::shell
