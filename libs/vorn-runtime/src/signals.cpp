#include "vorn/runtime/signals.hpp"

#include "asio_pch.hpp"

#include <boost/asio/signal_set.hpp>

#include "vorn/runtime/runtime.hpp"

namespace vorn::rt {

namespace asio = boost::asio;

struct SignalListener::Impl {
  explicit Impl(asio::io_context& io) : set(io) {}
  asio::signal_set set;
};

SignalListener::SignalListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignalListener::SignalListener(SignalListener&&) noexcept = default;
SignalListener& SignalListener::operator=(SignalListener&&) noexcept = default;
SignalListener::~SignalListener() = default;

Result<SignalListener, std::string> SignalListener::create(Runtime& runtime, int signal_number) {
  auto impl = std::make_unique<Impl>(runtime.io_context());
  boost::system::error_code ec;
  impl->set.add(signal_number, ec);
  if (ec) return fail(ec.message());
  return SignalListener(std::move(impl));
}

Awaitable<void> SignalListener::wait() { co_await impl_->set.async_wait(asio::use_awaitable); }

}  // namespace vorn::rt
