#pragma once
// Shell plugins: named command groups the page addresses as
// "plugin:NAME|command". Registered on the builder in order; the order is
// kept (plugin_names()) and init hooks run in it when the app is built.

#include <functional>
#include <string>

#include "vorn/base/result.hpp"
#include "vorn/shell/core/ipc.hpp"

namespace vorn::shell {

class AppHandle;
struct RunEvent;

struct ShellPlugin {
  std::string name;
  /// Takes a call addressed to this plugin (`invoke.plugin_command` is the
  /// plugin's own command). Returns false for an unknown command: the shell
  /// answers "Command {} not found" with the plugin's command. May be empty
  /// (the plugin has no commands).
  CommandHandler handle;
  /// Runs once when the application is built, in registration order; an
  /// error ends building with that error. May be empty.
  std::function<Result<void, std::string>(AppHandle&)> init;
  /// Told of every run event, in plugin order, before the application's
  /// own run-event handler; on the thread that delivers run events (the
  /// GTK thread), so it must not wait. May be empty.
  std::function<void(AppHandle&, RunEvent&)> on_run_event;
};

}  // namespace vorn::shell
