#pragma once
// The tray icon of server mode: its menu, building it once, taking it away,
// and what its menu and icon events do. GTK thread.

#include <string>

#include "lifecycle/server_mode/state.hpp"
#include "vorn/base/result.hpp"
#include "vorn/shell/core/app_handle.hpp"
#include "vorn/shell/core/tray.hpp"

namespace vorn::server_mode {

inline constexpr const char* kTrayId = "vorn-tray";
inline constexpr const char* kTrayTooltip = "Vorn";
inline constexpr const char* kTrayOpenId = "tray-open";
inline constexpr const char* kTrayStatusId = "tray-status";
inline constexpr const char* kTrayQuitId = "tray-quit";

/// Creates the tray icon unless it exists; holds the tray lock throughout.
/// The error is the shell's.
Result<void, std::string> ensure_tray_icon(shell::AppHandle& app);

/// Whether there is a tray icon and a tray host shows it now. GTK thread.
[[nodiscard]] bool tray_icon_shown(ServerModeState& state);

/// Takes the tray icon off the desktop if there is one ("tray icon removed").
void remove_tray_icon(ServerModeState& state);

/// The tray menu's handler: "tray-open" restores the window, "tray-quit"
/// exits with code 0; every other id does nothing.
void on_tray_menu_event(shell::AppHandle& app, const std::string& item_id);

/// The icon's own events (clicks, pointer moves): all ignored.
void on_tray_icon_event(shell::TrayIcon& tray, const shell::TrayIconEvent& event);

}  // namespace vorn::server_mode
