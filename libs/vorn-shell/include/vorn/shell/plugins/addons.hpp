#pragma once
// The shell's add-on plugins that the application registers by name:
// opener, store, log and process (deep-link is in deep_link_service.hpp).
// Their commands and JSON forms are listed in web/README.md.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/shell/core/plugin.hpp"

namespace vorn::shell {

/// What the opener does once a URL or path passed its scope. Each runs on
/// the GTK thread and must not block: it starts the program and returns.
/// Tests put a recorder in its place.
struct Launcher {
  std::function<Result<void, std::string>(const std::string& url)> open_url;
  /// Opens `path` with `app` (an argument vector {app, path}, never a shell)
  /// or, without one, with the desktop's default program.
  std::function<Result<void, std::string>(const std::filesystem::path& path, const std::optional<std::string>& app)>
      open_path;
  /// Shows the items in their folder in the file manager.
  std::function<Result<void, std::string>(const std::vector<std::filesystem::path>& paths)> reveal;
};

/// The desktop's launcher: GIO's default handlers, the file manager's
/// "ShowItems" over the session bus (the folder itself when no file manager
/// answers), and programs started with an argument vector.
[[nodiscard]] Launcher desktop_launcher();

[[nodiscard]] ShellPlugin opener_plugin(Launcher launcher);
[[nodiscard]] ShellPlugin store_plugin();
[[nodiscard]] ShellPlugin log_plugin();
[[nodiscard]] ShellPlugin process_plugin();

}  // namespace vorn::shell
