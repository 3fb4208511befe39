// probe_server's TCP check (Asio stays in this file).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "vorn/runtime/timeout.hpp"
#include "media_client/command_bodies.hpp"

namespace vorn::vorn_client_commands {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Resolves the host and tries its addresses in turn; true once one connects.
rt::Awaitable<bool> connect_once(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // The resolver takes an IPv6 literal without its URL brackets, so [::1] becomes ::1. The size
  // test keeps front() and back() off an empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  // redirect_error writes a failure into ec instead of throwing, so an unknown host ends as false
  // below.
  auto resolve_op = resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  auto endpoints = co_await std::move(resolve_op);
  if (ec) co_return false;
  tcp::socket socket(ex);
  auto connect_op = asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(connect_op);
  if (ec) co_return false;
  // The answer is already known here; passing ec keeps a failed close from throwing and turning it
  // into an error.
  socket.close(ec);
  co_return true;
}

}  // namespace

rt::Awaitable<bool> probe_tcp(std::string host, std::uint16_t port) {
  auto limited = rt::with_timeout(kProbeLimit.get(), connect_once(std::move(host), port));
  auto r = co_await std::move(limited);
  // An empty r means the limit passed first; it is tested before *r is read, and a timeout counts
  // as not reachable.
  co_return r && *r;
}

}  // namespace vorn::vorn_client_commands
