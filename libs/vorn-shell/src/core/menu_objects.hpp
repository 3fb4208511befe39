#pragma once
// The menus the page builds through the built-in "menu" plugin: a tree of
// nodes, each one a resource (resources.hpp) the page names by its id, and
// the places a tree is shown in (the application menu, one window's menu, a
// tray icon's menu). A change to a node is shown again in every place its
// tree is installed.
//
// Threads: any thread. One lock (MenuObjects::mutex_) guards every node and
// the places; it is never held while a place's apply function runs.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/shell/core/context.hpp"
#include "vorn/shell/core/menu.hpp"
#include "vorn/shell/core/resources.hpp"

namespace vorn::shell {

class AppHandle;

/// The application-level event (listeners only, never a page) the shells
/// send for every activation of an ordinary item of a window menu or a
/// pop-up, with {"id": item id}; the menu plugin tells the page of its own
/// items with kMenuActivatedEvent.
inline constexpr const char* kMenuItemActivatedListenerEvent = "shell://menu-item-activated";

struct MenuNode {
  enum class Kind { Menu, Submenu, Item, Check, Icon, Predefined };
  Kind kind = Kind::Item;
  Resources::Id rid = 0;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::shared_ptr<const WindowIcon> icon;
  /// A predefined item: a separator, or one of the shell's own actions.
  bool separator = false;
  MenuAction action = MenuAction::None;
  std::vector<std::shared_ptr<MenuNode>> children;  // Menu and Submenu

  [[nodiscard]] bool is_container() const { return kind == Kind::Menu || kind == Kind::Submenu; }
};

/// "Menu", "Submenu", "MenuItem", "CheckMenuItem", "IconMenuItem", "Predefined".
[[nodiscard]] const char* menu_kind_name(MenuNode::Kind kind);
[[nodiscard]] std::optional<MenuNode::Kind> menu_kind_from(const std::string& name);

class MenuObjects : public std::enable_shared_from_this<MenuObjects> {
 public:
  using Apply = std::function<void(std::vector<MenuEntry>)>;

  explicit MenuObjects(std::shared_ptr<Resources> resources) : resources_(std::move(resources)) {}

  /// Keeps `node` (and, for a tree, its children without an id yet) as
  /// resources; returns its id.
  Resources::Id add(const std::shared_ptr<MenuNode>& node);
  /// The node under `rid`, or the resource refusal.
  [[nodiscard]] Result<std::shared_ptr<MenuNode>, std::string> node(std::uint64_t rid) const;

  /// Runs `change` on the nodes under the lock, then shows every installed
  /// tree again.
  Result<nlohmann::ordered_json, std::string> change(
      const std::function<Result<nlohmann::ordered_json, std::string>()>& change);
  /// Reads under the lock.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(mutex_);
    return f();
  }

  /// Shows `root` in the place `slot` ("app", "window:LABEL", "tray:RID")
  /// now and after every change; returns the root shown there before.
  std::shared_ptr<MenuNode> install(const std::string& slot, std::shared_ptr<MenuNode> root, Apply apply);
  void uninstall(const std::string& slot);

  /// The entries `root` shows (GTK's plain values). Under the lock.
  [[nodiscard]] static std::vector<MenuEntry> entries_of(const MenuNode& root);
  /// After an activation of the item `id`: whether it is one of the page's
  /// items; a check item of the page's is flipped (the widget has flipped
  /// its own state already).
  bool activated(const std::string& id);

 private:
  struct Place {
    std::shared_ptr<MenuNode> root;
    Apply apply;
  };
  void show_all();

  std::shared_ptr<Resources> resources_;
  mutable std::mutex mutex_;
  std::map<std::string, Place> places_;
  std::vector<std::weak_ptr<MenuNode>> nodes_;  // every node made
};

/// The application's menu objects (made on first use, kept as managed
/// state); the first use also listens to menu activations.
[[nodiscard]] std::shared_ptr<MenuObjects> menu_objects_of(AppHandle& app);

/// {"rid", "kind", "id"} of a node. Under the lock.
[[nodiscard]] nlohmann::ordered_json menu_ref_json(const MenuNode& node);

/// A whole number of zero or more (an id, a size), as JSON holds it.
[[nodiscard]] bool is_count(const nlohmann::json& value);

/// An image from {"width", "height", "rgba": Base64 of width*height*4 bytes}.
[[nodiscard]] Result<WindowIcon, std::string> icon_from_json(const nlohmann::json& value, std::string_view command,
                                                             std::string_view key);

}  // namespace vorn::shell
