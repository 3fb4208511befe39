#pragma once
// The tray icon (a StatusNotifierItem on the desktop): built from a plain
// description with AppHandle::create_tray, removed with TrayIcon::remove().
//
// Threads: create_tray and remove() run on the GTK thread. The handlers are
// called there too, with the icon's handle (menu activations carry the
// item's id).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/shell/context.hpp"
#include "vorn/shell/menu.hpp"

namespace vorn::shell {

class TrayIcon;

/// What happens on the icon itself (the menu has its own handler).
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave, Scroll };
  Kind kind = Kind::Click;
};

using TrayMenuHandler = std::function<void(const std::string& item_id)>;
using TrayIconEventHandler = std::function<void(TrayIcon&, const TrayIconEvent&)>;

/// Everything a tray icon is built from. The menu holds items (id, text,
/// enabled; accelerators are not shown in a tray menu) and separators.
struct TrayConfig {
  std::string id;
  std::vector<MenuEntry> menu;
  std::string tooltip;
  std::optional<WindowIcon> icon;
  bool menu_on_left_click = false;
  TrayMenuHandler on_menu_event;
  TrayIconEventHandler on_icon_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  [[nodiscard]] virtual const std::string& id() const = 0;
  /// Takes the icon off the desktop and drops every reference the shell
  /// holds to it and to its handlers. Later calls do nothing. GTK thread.
  virtual void remove() = 0;
};

/// Why a tray icon cannot be shown: no StatusNotifierWatcher on the session
/// bus and no X11 system tray.
inline constexpr const char* kNoTrayHostText =
    "no system tray: no StatusNotifierWatcher (org.kde.StatusNotifierWatcher) on the session bus and no "
    "X11 system tray";

}  // namespace vorn::shell
