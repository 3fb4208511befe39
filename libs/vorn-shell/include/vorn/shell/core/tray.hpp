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

#include "vorn/shell/core/context.hpp"
#include "vorn/shell/core/menu.hpp"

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
/// enabled, check state; accelerators are not shown in a tray menu),
/// separators and submenus.
struct TrayConfig {
  std::string id;
  std::vector<MenuEntry> menu;
  std::string tooltip;
  /// Text shown beside the icon by hosts that show one; empty for none.
  std::string title;
  std::optional<WindowIcon> icon;
  /// A monochrome icon the host may recolour to its theme.
  bool icon_as_template = false;
  /// Folder the icon's image file is written to (the host reads it by
  /// path); empty: the user's runtime folder.
  std::string icon_dir;
  bool visible = true;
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
  /// Changes what was built; each takes effect at once on the desktop.
  /// GTK thread; nothing happens once removed.
  virtual void set_menu(std::vector<MenuEntry> menu) = 0;
  virtual void set_tooltip(std::string tooltip) = 0;
  virtual void set_title(std::string title) = 0;
  /// Replaces the image (nullopt: the host's generic icon) and its template flag.
  virtual void set_icon(std::optional<WindowIcon> icon, bool as_template) = 0;
  /// Takes effect at the next set_icon.
  virtual void set_icon_dir(std::string dir) = 0;
  virtual void set_visible(bool visible) = 0;
  virtual void set_menu_on_left_click(bool on) = 0;
  /// Whether a tray host shows the icon right now: the host (the desktop's
  /// panel) may have gone since the icon was made, leaving it nowhere.
  /// False once removed. GTK thread.
  [[nodiscard]] virtual bool is_shown() const = 0;
};

/// Why a tray icon cannot be shown: no StatusNotifierWatcher on the session
/// bus and no X11 system tray.
inline constexpr const char* kNoTrayHostText =
    "no system tray: no StatusNotifierWatcher (org.kde.StatusNotifierWatcher) on the session bus and no "
    "X11 system tray";

}  // namespace vorn::shell
