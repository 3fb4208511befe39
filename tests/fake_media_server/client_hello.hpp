#pragma once
// What a TLS client asks for in its first message (the ClientHello): the
// server name (SNI) and the application protocols it offers (ALPN), read
// from the bytes before the handshake so that the fake server can log them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorn::fake_media_server {

struct ClientHello {
  std::optional<std::string> server_name;
  std::vector<std::string> alpn;
};

enum class HelloRead { kComplete, kNeedMore, kNotTls };

/// Reads the first TLS record of `bytes`. kNeedMore: the record is not all
/// there yet; kNotTls: the bytes are no handshake record (or malformed).
[[nodiscard]] HelloRead read_client_hello(std::span<const std::uint8_t> bytes, ClientHello& out);

}  // namespace vorn::fake_media_server
