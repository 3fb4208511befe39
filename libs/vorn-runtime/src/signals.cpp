#include "vorn/runtime/signals.hpp"

#include "asio_pch.hpp"

#include <boost/asio/signal_set.hpp>

#include <mutex>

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

Result<void, std::string> SignalListener::absorb_for_process(int signal_number) {
  // One registration per signal on a context that never runs: it keeps the
  // signal machinery's handler installed, and its deliveries are only
  // counted. Both live as long as the process (never destroyed, so no
  // static destructor restores the default action during exit).
  static std::mutex m;
  static auto* const context = new asio::io_context();
  static auto* const absorbed = new asio::signal_set(*context);
  std::lock_guard lock(m);
  boost::system::error_code ec;
  absorbed->add(signal_number, ec);
  if (ec) return fail(ec.message());
  return {};
}

Awaitable<void> SignalListener::wait() { co_await impl_->set.async_wait(asio::use_awaitable); }

}  // namespace vorn::rt
