#pragma once
// Adapter from the command authority to the shell's capability seam.
// Header-only so the capability library does not depend on the shell; a
// user of this header links vorn_shell itself.
//
//   context.build_capability_check = [] { return vorn::capabilities::make_shell_capability_check(); };

#include <memory>
#include <string>
#include <string_view>

#include "vorn/capabilities/authority.hpp"
#include "vorn/capabilities/tables.hpp"
#include "vorn/shell/core/ipc.hpp"

namespace vorn::capabilities {

/// A CapabilityCheck over the process's tables (built on first use).
[[nodiscard]] inline shell::CapabilityCheck make_shell_capability_check(
    std::string channel_fetch_command = {}) {
  auto authority = std::make_shared<const CommandAuthority>(capability_tables().command_table,
                                                            std::move(channel_fetch_command));
  return [authority](const shell::CallOrigin& origin,
                     std::string_view command) -> Result<shell::CommandGrant, std::string> {
    auto checked = authority->check(
        CallSite{origin.window_label, origin.webview_label, origin.local, origin.url}, command);
    if (!checked) return fail(std::move(checked).error());
    return shell::CommandGrant{std::move(checked->allow), std::move(checked->deny)};
  };
}

}  // namespace vorn::capabilities
