#pragma once
// The guarded path from the interface to a native plugin command (module
// `plugins::commands::invoke`, log target "Vorn::plugins::commands::invoke").
//
// The store decides first whether the plugin may run; the registry lock is
// held only to take the route and its in-flight token; the command then runs
// under a panic guard. An asynchronous result that is not there at once (and
// not inline) is awaited under the command limit (rt::kCommandTimeout): its
// continuation is registered on a runtime worker and replies from the thread
// that completes it. A command that overruns is not cancelled: its
// continuation holds a share of the token until it ends, so the plugin's
// in-flight count stays up (an unload waits for it, or parks the library).
//
// Panics and time-outs count strikes (quarantine.hpp).
//
// The token is released only after every object the plugin made for the call
// (its reply, its AsyncResult) is gone: the unloader may close the library
// once the count reads 0.

#include <cstdint>
#include <memory>
#include <string>

#include <vorn/base/result.hpp>
#include <vorn/plugin_api/plugin_api.hpp>
#include <vorn/runtime/awaitable.hpp>
#include <vorn/runtime/runtime.hpp>

#include "plugin_store/plugin_store.hpp"
#include "plugin_host/registry/await_async.hpp"
#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins::commands {

/// The command's JSON value, or the rejection text: a PluginCommandError in
/// its IPC form, or the plain text of a plugin's own error or invalid reply.
using InvokeResult = Result<plugin_api::JsonValue, std::string>;

[[nodiscard]] rt::Awaitable<InvokeResult> invoke_plugin_command(
    std::shared_ptr<registry::SharedPluginRegistry> registry, std::shared_ptr<PluginStoreMutex> store,
    std::shared_ptr<shell::AppHandle> app, std::string plugin_id, std::string command, plugin_api::JsonValue args);

/// The body of an inline command, or of one whose result is there at once:
/// awaits the plugin's result and yields it, or the text of a panic its
/// future threw. The result object is destroyed when this coroutine ends.
[[nodiscard]] rt::Awaitable<registry::GuardedAsync<std::string, plugin_api::PluginError>> run_plugin_command_task(
    plugin_api::AsyncResult<std::string> future);

}  // namespace vorn::plugins::commands
