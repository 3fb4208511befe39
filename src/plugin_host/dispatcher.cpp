#include "plugin_host/dispatcher.hpp"

#include <vorn/log/log.hpp>
#include <vorn/shell/core/app_handle.hpp>

#include "plugin_host/lifecycle/dispatch.hpp"
#include "plugin_store/plugin_id.hpp"
#include "plugin_store/plugin_store.hpp"
#include "plugin_host/registry/brief_lock.hpp"
#include "plugin_host/registry/panic_guard.hpp"

namespace vorn::plugins {

using plugin_api::AsyncPromise;
using plugin_api::AsyncResult;
using plugin_api::JsonValue;
using plugin_api::PluginError;
using registry::InFlightToken;
using registry::SharedPluginRegistry;

namespace {

rt::Awaitable<void> hand_over_lock(SharedPluginRegistry* registry, rt::OneshotSender<SharedPluginRegistry::Guard> tx) {
  auto guard = co_await registry->lock();
  (void)tx.send(std::move(guard));  // refused: the guard comes back and unlocks
}

// One call of an asynchronous handler: the callee's result (made by the
// callee's code), the caller's in-flight token and promise, and the reply
// once it is in. Destroying the call drops the callee's result, then
// releases the token, then delivers the reply: by the time the callee's
// counter can read 0, the host holds nothing the callee's library made for
// this call. Held by the continuation given to the callee (until the reply
// is in) and while it is started; the caller's cancellation reaches it
// weakly.
class AsyncCall {
 public:
  AsyncCall(AsyncResult<std::string> callee, InFlightToken token, AsyncPromise<JsonValue> promise)
      : callee_(std::move(callee)), token_(std::move(token)), promise_(std::move(promise)) {}
  ~AsyncCall() {
    callee_ = AsyncResult<std::string>();
    token_.release();
    // Without a reply the promise goes unanswered and the caller gets the
    // abandoned error.
    if (reply_) promise_.complete(std::move(*reply_));
  }
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;

  static void start(AsyncResult<std::string> callee, InFlightToken token, AsyncPromise<JsonValue> promise) {
    auto call = std::make_shared<AsyncCall>(std::move(callee), std::move(token), promise);
    promise.on_cancel([weak = std::weak_ptr<AsyncCall>(call)] {
      if (auto held = weak.lock()) held->callee_.cancel();
    });
    call->callee_.then([call](plugin_api::PluginResult<std::string> reply) {
      call->reply_ = reply ? lifecycle::parse_plugin_reply(*reply)
                           : lifecycle::CommandResult(fail(std::move(reply.error())));
    });
  }

 private:
  AsyncResult<std::string> callee_;
  InFlightToken token_;
  AsyncPromise<JsonValue> promise_;
  std::optional<lifecycle::CommandResult> reply_;
};

// The reply of a synchronous handler; the handler's own values are gone on
// return.
lifecycle::CommandResult run_sync(const plugin_api::SyncHandler& handler, const std::string& args,
                                  std::string_view plugin_id) {
  auto reply = registry::call_guarded([&] { return handler(args); });
  if (!reply) return fail(PluginError::message(lifecycle::command_panicked_text(plugin_id, reply.error())));
  if (!*reply) return fail(std::move(reply->error()));
  return lifecycle::parse_plugin_reply(**reply);
}

// Runs the command of `token` and completes `promise`; the token is released
// after the callee's values for the call are gone and before the result is
// delivered.
void run_command(std::optional<InFlightToken> token, std::string plugin_id, std::string command, JsonValue args,
                 AsyncPromise<JsonValue> promise) {
  if (!token) {
    promise.reject(PluginError::message(lifecycle::command_not_found_text(command, plugin_id)));
    return;
  }
  const std::string text = args.dump();
  const auto& cmd = token->command();
  if (const auto* sync = std::get_if<plugin_api::SyncHandler>(&cmd.handler)) {
    lifecycle::CommandResult result = run_sync(*sync, text, plugin_id);
    token->release();
    promise.complete(std::move(result));
    return;
  }
  const auto& async = std::get<plugin_api::AsyncHandler>(cmd.handler);
  auto started = registry::call_guarded([&] { return async(text); });
  if (!started) {
    token->release();
    promise.reject(PluginError::message(lifecycle::command_panicked_text(plugin_id, started.error())));
    return;
  }
  AsyncCall::start(std::move(*started), std::move(*token), std::move(promise));
}

rt::Awaitable<void> dispatch_task(std::shared_ptr<SharedPluginRegistry> registry, std::string plugin_id,
                                  std::string command, JsonValue args, AsyncPromise<JsonValue> promise) {
  std::optional<InFlightToken> token;
  {
    auto guard = co_await registry->lock();
    token = guard->acquire_command_route(registry::route_key(plugin_id, command));
  }
  run_command(std::move(token), std::move(plugin_id), std::move(command), std::move(args), std::move(promise));
}

}  // namespace

std::optional<PluginError> dispatcher_block_check(const std::shared_ptr<shell::AppHandle>& app,
                                                  std::string_view plugin_id) {
  auto store = app ? app->try_state<PluginStoreMutex>() : nullptr;
  if (!store) return std::nullopt;
  auto guard = store->lock();
  // Fails closed: a store nobody can read may say the plugin is quarantined.
  if (!guard) return PluginError::message("Failed to lock registry: poisoned lock");
  if (auto reason = (*guard)->block_reason(plugin_id)) return PluginError::message(reason->message);
  return std::nullopt;
}

SharedPluginRegistry::Guard lock_registry_blocking(SharedPluginRegistry& registry) {
  if (auto g = registry.try_lock()) return std::move(*g);
  auto [tx, rx] = rt::oneshot<SharedPluginRegistry::Guard>();
  rt::global_runtime()->spawn("registry-lock", hand_over_lock(&registry, std::move(tx)));
  auto got = rx.blocking_recv();
  if (!got) vorn::panic("registry lock task ended without the lock");
  return std::move(*got);
}

std::vector<plugin_api::PluginSummary> RegistryDispatcher::loaded_plugins() {
  auto registry = registry_.lock();
  if (!registry) return {};
  auto guard = lock_registry_blocking(*registry);
  std::vector<plugin_api::PluginSummary> out;
  for (const auto& id : guard->list_loaded_plugin_ids()) {
    auto meta = guard->plugin_metadata(id);
    if (!meta) continue;
    const auto& c = meta->capabilities;
    out.push_back(plugin_api::PluginSummary{
        meta->id, meta->name, meta->version,
        plugin_api::PluginCapabilities{c.provides_downloads, c.provides_streaming, c.provides_search,
                                       c.provides_casting}});
  }
  return out;
}

AsyncResult<JsonValue> RegistryDispatcher::dispatch(std::string plugin_id, std::string command, JsonValue args) {
  return AsyncResult<JsonValue>::deferred(
      [weak = registry_, app = app_, plugin_id = std::move(plugin_id), command = std::move(command),
       args = std::move(args)](AsyncPromise<JsonValue> promise) {
        auto registry = weak.lock();
        // Route keys are joined text: an id holding ':' could reach another
        // plugin's command past that plugin's store check.
        if (!registry || !validate_plugin_id(plugin_id)) {
          promise.reject(PluginError::message(lifecycle::command_not_found_text(command, plugin_id)));
          return;
        }
        if (auto refused = dispatcher_block_check(app, plugin_id)) {
          promise.reject(std::move(*refused));
          return;
        }
        // The lock is held only for route lookups: a few tries usually get it
        // without the cost of a task.
        if (auto guard = registry::try_lock_briefly(*registry)) {
          auto token = (*guard)->acquire_command_route(registry::route_key(plugin_id, command));
          guard->unlock();
          run_command(std::move(token), plugin_id, command, args, std::move(promise));
          return;
        }
        rt::global_runtime()->spawn("plugin-dispatch", dispatch_task(registry, plugin_id, command, args, promise));
      });
}

}  // namespace vorn::plugins
