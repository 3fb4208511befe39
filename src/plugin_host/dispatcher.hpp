#pragma once
// The host's PluginDispatcher: how plugins call plugin commands (their own
// or another plugin's) and list the loaded plugins (log target
// "Vorn::plugins::registry::dispatch"), and block_on_sync.
//
// dispatch(): nothing happens until the result is awaited. Then, on the
// awaiting thread: the store's block check (skipped when no store is
// registered; a poisoned store lock refuses the call), the route taken under
// the registry lock and the lock released at once, the handler called (a
// sync one right there; an async one is awaited through its own result), the
// reply parsed as JSON; then, in this order, what the callee's code made for
// the call (its result) is dropped, the in-flight token released and the
// result delivered, so an unload that sees the counter at 0 may close the
// callee's library. No time limit and no strike apply; a handler that throws gives
// "Plugin '<id>' panicked: <text>". When the registry lock is busy the route
// is taken (and a sync handler run) by a short runtime task instead.
// Dropping the result before it arrives asks the callee to stop; the token
// is held until the callee has finished.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vorn/plugin_api/plugin_api.hpp>
#include <vorn/base/panic.hpp>
#include <vorn/runtime/channel.hpp>
#include <vorn/runtime/runtime.hpp>

#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins {

class RegistryDispatcher final : public plugin_api::PluginDispatcher,
                                 public std::enable_shared_from_this<RegistryDispatcher> {
 public:
  /// Holds the registry weakly: the registry owns the plugins, whose
  /// contexts hold the dispatcher slot, which holds this.
  RegistryDispatcher(const std::shared_ptr<registry::SharedPluginRegistry>& registry,
                     std::shared_ptr<shell::AppHandle> app)
      : registry_(registry), app_(std::move(app)) {}

  /// Blocks the calling thread for the registry lock.
  [[nodiscard]] std::vector<plugin_api::PluginSummary> loaded_plugins() override;
  [[nodiscard]] plugin_api::AsyncResult<plugin_api::JsonValue> dispatch(std::string plugin_id, std::string command,
                                                                         plugin_api::JsonValue args) override;

 private:
  std::weak_ptr<registry::SharedPluginRegistry> registry_;
  std::shared_ptr<shell::AppHandle> app_;
};

/// The store's refusal of `plugin_id` as the dispatcher reports it: none
/// when no store is registered or the plugin may run; the block reason's
/// message; "Failed to lock registry: poisoned lock" for a poisoned store lock.
[[nodiscard]] std::optional<plugin_api::PluginError> dispatcher_block_check(const std::shared_ptr<shell::AppHandle>& app,
                                                                           std::string_view plugin_id);

/// The registry lock taken from synchronous code (a helper task waits for it
/// when it is busy; needs the global runtime then).
[[nodiscard]] registry::SharedPluginRegistry::Guard lock_registry_blocking(registry::SharedPluginRegistry& registry);

namespace detail {
template <class T>
rt::Awaitable<void> run_into(rt::Awaitable<T> op, rt::OneshotSender<std::function<T()>> tx) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      (void)tx.send([] {});
    } else {
      auto v = std::make_shared<T>(co_await std::move(op));
      (void)tx.send([v] { return std::move(*v); });
    }
  } catch (...) {
    auto e = std::current_exception();
    (void)tx.send([e]() -> T { std::rethrow_exception(e); });
  }
}
}  // namespace detail

/// Runs an asynchronous operation to completion from synchronous code. Off
/// the runtime: on this thread (Runtime::block_on). On a runtime worker: as a
/// task, this thread waiting for it (the other workers keep running).
template <class T>
T block_on_sync(rt::Awaitable<T> op) {
  auto rt = rt::global_runtime();
  if (!rt->on_worker_thread()) return rt->block_on(std::move(op));
  auto [tx, rx] = rt::oneshot<std::function<T()>>();
  rt->spawn("block_on_sync", detail::run_into<T>(std::move(op), std::move(tx)));
  auto got = rx.blocking_recv();
  if (!got) vorn::panic("block_on_sync: operation dropped without a result");
  return (*got)();
}

}  // namespace vorn::plugins
