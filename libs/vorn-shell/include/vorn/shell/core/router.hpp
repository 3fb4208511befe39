#pragma once
// The IPC routing both applications share. For every call, in order:
//  1. only a local (embedded) page of the window "main" may invoke at all:
//     anything else gets "Command {} not allowed by ACL";
//  2. the capability check (may refuse with its own text);
//  3. "plugin:NAME|cmd" goes to shell plugin NAME, a registered one or one
//     of the shell's built-ins ("plugin {} not found"), which may decline
//     ("Command {cmd} not found");
//  4. any other name goes to the invoke handler ("Command {} not found").
// A handler that throws answers the call with the panic's text.

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "vorn/shell/core/ipc.hpp"
#include "vorn/shell/core/plugin.hpp"

namespace vorn::shell {

class IpcRouter {
 public:
  /// `build_check` (may be empty) runs once, on a thread of its own started
  /// here; calls that arrive before it finished wait for it.
  IpcRouter(std::vector<ShellPlugin> plugins, CommandHandler invoke_handler,
            std::function<CapabilityCheck()> build_check);
  ~IpcRouter();
  IpcRouter(const IpcRouter&) = delete;
  IpcRouter& operator=(const IpcRouter&) = delete;

  /// Routes one call; every path answers `invoke.responder` or hands it on.
  void route(Invoke invoke) const;

  [[nodiscard]] const std::vector<ShellPlugin>& plugins() const { return plugins_; }
  [[nodiscard]] std::vector<std::string> plugin_names() const;

  /// Refuses a plugin list in which a name appears twice.
  [[nodiscard]] static Result<void, std::string> check_unique_names(const std::vector<ShellPlugin>& plugins);

 private:
  [[nodiscard]] const CapabilityCheck& check() const;

  std::vector<ShellPlugin> plugins_;
  std::vector<ShellPlugin> builtins_;
  CommandHandler invoke_handler_;
  mutable std::shared_future<CapabilityCheck> check_;
};

}  // namespace vorn::shell
