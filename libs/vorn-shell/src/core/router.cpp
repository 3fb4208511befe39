/*
 * Takes each page call through an origin gate, then a capability check, and hands it to a plugin's
 * handler or the application's own. The check is built on a separate thread started by the
 * constructor, and calls that need it wait until it is ready. A refusal, an unknown command or a
 * throwing handler ends in a rejection through the call's responder.
 */
#include "vorn/shell/core/router.hpp"

#include <thread>

#include "vorn/base/panic.hpp"
#include "vorn/log/log.hpp"
#include "vorn/shell/plugins/builtins.hpp"

namespace vorn::shell {

namespace {
const vorn::log::Logger kLog("Vorn::shell::ipc");

// Without capability tables: admit every call that passed the origin gate,
// with an empty grant.
CapabilityCheck admit_all() {
  return [](const CallOrigin&, std::string_view) -> Result<CommandGrant, std::string> {
    return CommandGrant{};
  };
}

// Runs a handler; an exception becomes the call's rejection instead of
// crossing into GLib.
bool run_guarded(const CommandHandler& handler, Invoke& invoke) {
  // Copied first, because the handler gets `invoke` by mutable reference and may move its
  // responder away before throwing.
  Responder responder = invoke.responder;
  try {
    return handler(invoke);
  } catch (...) {
    auto e = std::current_exception();
    vorn::report_panic(e);
    std::string text = vorn::panic_payload_text(e);
    kLog.error("❌ command {} panicked: {}", invoke.command, text);
    responder.reject_text(text);
    // True means the call was answered; false would make route() reject it a second time as not
    // found.
    return true;
  }
}
}  // namespace

IpcRouter::IpcRouter(std::vector<ShellPlugin> plugins, CommandHandler invoke_handler,
                     std::function<CapabilityCheck()> build_check)
    : plugins_(std::move(plugins)), builtins_(builtin_plugins()), invoke_handler_(std::move(invoke_handler)) {
  if (!build_check) build_check = admit_all;
  // Built off the calling (GTK) thread; the first call waits for it.
  std::packaged_task<CapabilityCheck()> task([build = std::move(build_check)] {
    // Caught inside the task, since an exception stored in the future would be thrown again from
    // every check().
    try {
      CapabilityCheck c = build();
      return c ? c : admit_all();
    } catch (...) {
      // Without tables nothing prefixed may pass: refuse every call.
      vorn::report_panic(std::current_exception());
      return CapabilityCheck([](const CallOrigin&, std::string_view command)
                                 -> Result<CommandGrant, std::string> {
        return vorn::fail(not_allowed_text(command));
      });
    }
  });
  check_ = task.get_future().share();
  std::thread(std::move(task)).detach();
}

IpcRouter::~IpcRouter() {
  // The build thread is detached, so this wait keeps the router from going away while the build
  // still runs.
  if (check_.valid()) check_.wait();
}

// Blocks until the build is done; later calls return the same stored check at once.
const CapabilityCheck& IpcRouter::check() const { return check_.get(); }

std::vector<std::string> IpcRouter::plugin_names() const {
  std::vector<std::string> names;
  names.reserve(plugins_.size());
  for (const auto& p : plugins_) names.push_back(p.name);
  return names;
}

// Compares each plugin with those before it. Built-in plugins are not part of this list.
Result<void, std::string> IpcRouter::check_unique_names(const std::vector<ShellPlugin>& plugins) {
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (plugins[i].name == plugins[j].name) return vorn::fail("plugin " + plugins[i].name + " registered twice");
    }
  }
  return {};
}

void IpcRouter::route(Invoke invoke) const {
  const Responder responder = invoke.responder;
  // Tested before check(), so a call from elsewhere is refused without waiting for the build.
  if (!invoke.origin.local || invoke.origin.window_label != kInvokeWindowLabel) {
    responder.reject_text(not_allowed_text(invoke.command));
    return;
  }
  auto grant = check()(invoke.origin, invoke.command);
  if (!grant) {
    responder.reject_text(grant.error());
    return;
  }
  // Stored before any handler runs, so handlers see what the check granted.
  invoke.grant = std::move(*grant);

  if (auto address = parse_plugin_address(invoke.command)) {
    const ShellPlugin* plugin = nullptr;
    // The application's plugins come first and the first match is kept, so one with a built-in's
    // name takes its place.
    for (const auto* list : {&plugins_, &builtins_}) {
      for (const auto& p : *list) {
        if (plugin == nullptr && p.name == address->plugin) plugin = &p;
      }
    }
    if (plugin == nullptr) {
      responder.reject_text(plugin_not_found_text(address->plugin));
      return;
    }
    invoke.plugin_command = address->command;
    // A handler returns false for a command it does not know; a plugin without a handler is
    // treated the same way.
    if (!plugin->handle || !run_guarded(plugin->handle, invoke)) {
      responder.reject_text(not_found_text(address->command));
    }
    return;
  }

  if (!invoke_handler_ || !run_guarded(invoke_handler_, invoke)) {
    responder.reject_text(not_found_text(invoke.command));
  }
}

}  // namespace vorn::shell
