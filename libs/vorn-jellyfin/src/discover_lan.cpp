// The broadcast probe and its receive window (Asio stays in this file).

#include <array>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn/jellyfin/discover.hpp"
#include "vorn/runtime/timeout.hpp"

namespace vorn::jellyfin::discover {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

JellyfinError lan_error(const boost::system::error_code& ec) {
  return JellyfinError{JellyfinError::Kind::LanDiscovery, ec.message()};
}

// One datagram into `buffer`: its length, or the receive error. The
// cancellation of a time-out is left to unwind as such (with_timeout then
// reports the window's end).
rt::Awaitable<Result<std::size_t, boost::system::error_code>> receive_one(udp::socket& socket,
                                                                          std::array<std::uint8_t, kReceiveBuffer>& buffer) {
  udp::endpoint sender;  // not used: the answer names its own address
  try {
    co_return co_await socket.async_receive_from(asio::buffer(buffer), sender, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(e.code());
  }
}

}  // namespace

rt::Awaitable<Result<std::vector<JellyfinLanServer>, JellyfinError>> discover_lan(
    Destination destination, std::chrono::steady_clock::duration window) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const auto target_address = asio::ip::make_address_v4(destination.address, ec);
  if (ec) co_return fail(lan_error(ec));

  udp::socket socket(ex);
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return fail(lan_error(ec));
  socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) co_return fail(lan_error(ec));

  co_await socket.async_send_to(asio::buffer(kProbe.data(), kProbe.size()), udp::endpoint(target_address, destination.port),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(lan_error(ec));
  const auto deadline = std::chrono::steady_clock::now() + window;

  ServerCollector collector;
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto received = co_await rt::with_timeout(left, receive_one(socket, buffer));
    if (!received) break;  // the window ran out
    if (!*received) co_return fail(lan_error(received->error()));
    collector.add(std::span<const std::uint8_t>(buffer.data(), **received));
  }
  co_return collector.take_sorted();
}

}  // namespace vorn::jellyfin::discover
