#pragma once
// The Help menu's "Show Log Files" entry and what choosing it does: show
// "vorn.log" in the desktop's file manager (the folder opened with the log
// selected), or open the log folder when no file manager answers. Failures
// are logged, never shown to the user.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vorn/base/result.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::desktop_menu {

inline constexpr std::string_view kShowLogsId = "show-logs";
inline constexpr std::string_view kShowLogsText = "Show Log Files";
inline constexpr std::string_view kLogFileName = "vorn.log";

/// Installs the shell's default application menu with "Show Log Files"
/// appended to its Help submenu (a menu without one is installed as it is,
/// with a warning). Fails with the shell's error from building or installing.
[[nodiscard]] Result<void, std::string> add_show_logs_menu_item(shell::AppHandle& app);

/// The desktop operations reveal_log_file needs; tests inject fakes.
struct DesktopOpener {
  using Done = std::function<void(Result<void, std::string>)>;
  /// Shows `item` selected in its folder in the file manager; calls `done`
  /// exactly once, possibly later on the calling thread's main context.
  std::function<void(const std::filesystem::path& item, Done done)> reveal_item;
  /// Opens `folder` with the desktop's default application.
  std::function<Result<void, std::string>(const std::filesystem::path& folder)> open_folder;
};

/// Over GIO: org.freedesktop.FileManager1.ShowItems on the session bus,
/// and the default handler of the folder's file URI. Main thread only.
[[nodiscard]] DesktopOpener gio_desktop_opener();

/// The menu-event handler's part: acts only on "show-logs". Reveals
/// "vorn.log" in the application log directory (the directory itself when
/// the file does not exist), falling back to opening the directory; logs
/// "failed to reveal app logs: " + the error otherwise. Main thread.
void reveal_log_file(shell::AppHandle& app, std::string_view item_id);
void reveal_log_file(shell::AppHandle& app, std::string_view item_id, const DesktopOpener& opener);

}  // namespace vorn::desktop_menu
