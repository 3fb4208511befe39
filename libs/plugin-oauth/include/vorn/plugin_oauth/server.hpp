#pragma once
// The loopback OAuth callback server.
//
// start_callback_server binds 127.0.0.1 and starts a detached thread that
// runs run_callback_server: it accepts one connection at a time and hands
// it to handle_oauth_request, until a connection ends it (the stop marker,
// the target "/exit", a redirect answered, a "Full-Url" field). Ending with
// an address, it sends "oauth://url" (the address parses as an absolute
// URL) or "oauth://invalid-url" (the parser's message) once, then closes
// its socket.
//
// Threads and lifetime: the server thread owns its socket and
// configuration; it reaches the application only through the calling
// window's handle, which stays safe to use after the window and the
// application have gone (sending then fails and is logged). Nothing else
// refers to a server; several may run at once.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vorn/base/result.hpp"
#include "vorn/plugin_oauth/config.hpp"

namespace vorn::shell {
class Window;
}

namespace vorn::plugin_oauth {

/// The first four bytes of a connection that stops a server (no HTTP
/// request starts with them).
inline constexpr std::array<unsigned char, 4> kStopMarker = {0xFF, 0x00, 0xA5, 0x5A};
/// Size of the buffer a request head must fit in.
inline constexpr std::size_t kRequestBufferBytes = 4048;
inline constexpr std::string_view kCallbackPath = "/cb";
inline constexpr std::string_view kExitPath = "/exit";
inline constexpr std::string_view kFullUrlHeader = "Full-Url";
inline constexpr std::string_view kUrlEvent = "oauth://url";
inline constexpr std::string_view kInvalidUrlEvent = "oauth://invalid-url";

struct ServerOptions {
  /// How long one connection may take to send its request head; past it
  /// the connection is closed unanswered and the server takes the next.
  std::chrono::milliseconds read_timeout{5000};
};

/// What one connection did to its server.
struct RequestOutcome {
  enum class Kind { KeepListening, Stop, StopWithAddress };
  Kind kind = Kind::KeepListening;
  std::string address;  // StopWithAddress only
};

/// Binds 127.0.0.1 (port 0, or the first of `config.ports` that binds),
/// starts the server thread and returns the bound port. Error: the
/// operating system's text (for a list, that of the last port tried);
/// "could not resolve to any addresses" for an empty list. `window` must
/// not be null.
[[nodiscard]] Result<std::uint16_t, std::string> start_callback_server(OauthConfig config,
                                                                      std::shared_ptr<shell::Window> window,
                                                                      ServerOptions options = {});

/// The server thread's loop over the listening socket `listener` (owned:
/// closed when the loop ends).
void run_callback_server(int listener, std::uint16_t port, const OauthConfig& config, shell::Window& window,
                         const ServerOptions& options);

/// Reads the request head of the connection `fd` (not closed here) and
/// answers it, or not.
[[nodiscard]] RequestOutcome handle_oauth_request(int fd, const OauthConfig& config, std::uint16_t port,
                                                  const ServerOptions& options);

/// Connects to 127.0.0.1:`port` and writes the stop marker. Error: the
/// operating system's text.
[[nodiscard]] Result<void, std::string> send_oauth_cancel(std::uint16_t port);

/// The page of a 200 answer: `response` (or the built-in page) with the
/// script that sends the browser's address back to "/cb" on `port`, at
/// "localhost" when `host_is_localhost`, else "127.0.0.1".
[[nodiscard]] std::string oauth_page(const std::optional<std::string>& response, bool host_is_localhost,
                                     std::uint16_t port);

}  // namespace vorn::plugin_oauth
