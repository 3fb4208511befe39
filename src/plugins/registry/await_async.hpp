#pragma once
// Awaiting a plugin-interface AsyncResult from a runtime coroutine. The
// continuation only hands the value over a one-shot channel, so it is safe
// on whatever thread the producer completes; the wait itself is
// cancellable (a task abort or a time-out drops the result, which asks the
// producer to stop).

#include <expected>
#include <memory>
#include <utility>

#include <vorn/plugin_api/async.hpp>
#include <vorn/runtime/channel.hpp>

namespace vorn::plugins::registry {

template <class T, class E>
rt::Awaitable<std::expected<T, E>> await_async(plugin_api::AsyncResult<T, E> result) {
  auto [tx, rx] = rt::oneshot<std::expected<T, E>>();
  auto sender = std::make_shared<rt::OneshotSender<std::expected<T, E>>>(std::move(tx));
  result.then([sender](std::expected<T, E> v) { (void)sender->send(std::move(v)); });
  sender.reset();
  auto got = co_await rx.recv();
  if (!got) co_return std::unexpected(E::abandoned());
  co_return std::move(*got);
}

}  // namespace vorn::plugins::registry
