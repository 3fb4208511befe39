#pragma once
// Application menus as plain values: build or fetch a Menu, change it, and
// install it with AppHandle::set_menu (GTK builds a menu bar from it on the
// GTK thread). Activations reach the builder's menu-event handler with the
// item's id.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::shell {

struct WindowIcon;

/// The page event an activation of one of the page's own menu items sends
/// (the menu plugin's items, in window, pop-up and tray menus alike), with
/// {"id": item id}, besides the builder's menu-event handler.
inline constexpr const char* kMenuActivatedEvent = "menu:activated";

/// Ids of the standard submenus of the default menu.
inline constexpr std::string_view kFileSubmenuId = "__file__";
inline constexpr std::string_view kEditSubmenuId = "__edit__";
inline constexpr std::string_view kViewSubmenuId = "__view__";
inline constexpr std::string_view kWindowSubmenuId = "__window__";
inline constexpr std::string_view kHelpSubmenuId = "__help__";

/// Standard actions the shell performs itself (no menu event is sent).
enum class MenuAction {
  None,        // an ordinary item: activation sends a menu event with its id
  Quit,        // request exit
  CloseWindow, // close the focused window
  Minimize,    // minimise the focused window
  Fullscreen,  // toggle full screen of the focused window
  Cut,         // editing commands of the focused web view
  Copy,
  Paste,
  SelectAll,
};

struct MenuEntry {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  /// GTK accelerator text ("<Control>q"); empty for none.
  std::string accelerator;
  MenuAction action = MenuAction::None;
  /// A check item when set: its state (an activation toggles it).
  std::optional<bool> checked;
  /// An image beside the text; null for none.
  std::shared_ptr<const WindowIcon> icon;
  std::vector<MenuEntry> children;  // for Kind::Submenu

  [[nodiscard]] static MenuEntry item(std::string id, std::string text, bool enabled = true,
                                      std::string accelerator = {});
  [[nodiscard]] static MenuEntry separator();
  [[nodiscard]] static MenuEntry submenu(std::string id, std::string text,
                                         std::vector<MenuEntry> children);
};

struct Menu {
  std::vector<MenuEntry> entries;

  /// Depth-first lookup of an entry by id (any kind); null when missing.
  [[nodiscard]] MenuEntry* find(std::string_view id);
  [[nodiscard]] const MenuEntry* find(std::string_view id) const;
};

/// The shell's default application menu: File (Quit), Edit (Cut, Copy, Paste, Select All), View (Toggle
/// Full Screen), Window (Minimize, Close Window) and Help (empty), with the
/// ids above.
[[nodiscard]] Menu default_menu(std::string_view product_name);

}  // namespace vorn::shell
