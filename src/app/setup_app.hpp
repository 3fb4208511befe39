#pragma once
// The setup hook: runs once on the main thread when the event loop is ready,
// after the window "main" exists.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/download_plugin_cleanup.hpp"
#include "vorn/base/result.hpp"
#include "vorn/client/discovery.hpp"
#include "vorn/shell/core/app_handle.hpp"

namespace vorn {

/// An error ends start-up (the shell panics "Failed to setup app: " + text).
[[nodiscard]] Result<void, std::string> setup_app(shell::AppHandle& app);

struct SetupOptions {
  /// Called with the type name of each managed state right after it is
  /// registered, in registration order.
  std::function<void(std::string_view type_name)> on_manage;
  /// The process arguments for the boot options; none: this process's own.
  std::optional<std::vector<std::string>> args;
  /// Opens the fatal-signal log and installs its handlers (once per process).
  bool fatal_signal_log = true;
  /// What the start-up clean-up looks for: the download helper's pattern and
  /// port unless a test gives its own.
  shutdown::download_plugin_cleanup::HelperCleanup helper_cleanup;
  /// Makes the media-server client's mDNS daemon; empty: the real one.
  client::discovery::DaemonFactory discovery_daemon;
};

/// setup_app with explicit options.
[[nodiscard]] Result<void, std::string> setup_app_with(shell::AppHandle& app, const SetupOptions& options);

}  // namespace vorn
