#pragma once
// Awaiting a plugin-interface AsyncResult from a runtime coroutine. The
// continuation only hands the value over a one-shot channel, so it is safe
// on whatever thread the producer completes; the wait itself is
// cancellable (a task abort or a time-out drops the result, which asks the
// producer to stop).
//
// A deferred result runs the plugin's start function inside then(), on the
// awaiting task: that call is plugin code and runs under the panic guard,
// so whatever it throws comes back as a captured panic, never into the task.

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <vorn/plugin_api/async.hpp>
#include <vorn/runtime/channel.hpp>

#include "plugin_host/registry/panic_guard.hpp"

namespace vorn::plugins::registry {

/// The plugin's result, or the text of the panic its future threw.
template <class T, class E>
using GuardedAsync = std::expected<std::expected<T, E>, std::string>;

template <class T, class E>
rt::Awaitable<GuardedAsync<T, E>> await_async(plugin_api::AsyncResult<T, E> result) {
  auto [tx, rx] = rt::oneshot<std::expected<T, E>>();
  auto sender = std::make_shared<rt::OneshotSender<std::expected<T, E>>>(std::move(tx));
  auto started = call_guarded([&] { result.then([sender](std::expected<T, E> v) { (void)sender->send(std::move(v)); }); });
  sender.reset();
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto got = co_await rx.recv();
  if (!got) co_return GuardedAsync<T, E>(std::in_place, std::unexpected(E::abandoned()));
  co_return GuardedAsync<T, E>(std::in_place, std::move(*got));
}

}  // namespace vorn::plugins::registry
