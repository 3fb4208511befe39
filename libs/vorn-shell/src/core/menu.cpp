/*
 * Builds menus as trees of plain values, in which an entry owns its children, and finds entries in
 * them by id. The default menu is put together from the same factories, with an action attached to
 * each of its ordinary items.
 */
#include "vorn/shell/core/menu.hpp"

namespace vorn::shell {

MenuEntry MenuEntry::item(std::string id, std::string text, bool enabled, std::string accelerator) {
  MenuEntry e;
  e.kind = Kind::Item;
  e.id = std::move(id);
  e.text = std::move(text);
  e.enabled = enabled;
  e.accelerator = std::move(accelerator);
  return e;
}

MenuEntry MenuEntry::separator() {
  MenuEntry e;
  e.kind = Kind::Separator;
  return e;
}

MenuEntry MenuEntry::submenu(std::string id, std::string text, std::vector<MenuEntry> children) {
  MenuEntry e;
  e.kind = Kind::Submenu;
  e.id = std::move(id);
  e.text = std::move(text);
  e.children = std::move(children);
  return e;
}

namespace {
// Depth first, an entry before its children, so the first match in menu order wins when ids
// repeat. Separators are skipped because they are made without an id, and an empty id would
// otherwise match them. The result points into the vectors and dangles once they reallocate.
const MenuEntry* find_in(const std::vector<MenuEntry>& entries, std::string_view id) {
  for (const auto& e : entries) {
    if (e.kind != MenuEntry::Kind::Separator && e.id == id) return &e;
    if (const auto* hit = find_in(e.children, id)) return hit;
  }
  return nullptr;
}

MenuEntry action_item(std::string id, std::string text, std::string accel, MenuAction action) {
  MenuEntry e = MenuEntry::item(std::move(id), std::move(text), true, std::move(accel));
  e.action = action;
  return e;
}
}  // namespace

const MenuEntry* Menu::find(std::string_view id) const { return find_in(entries, id); }
// The cast is sound because this overload runs on a non-const Menu, whose entries are not const
// either.
MenuEntry* Menu::find(std::string_view id) { return const_cast<MenuEntry*>(find_in(entries, id)); }

// In GTK labels an underscore marks the next letter as the mnemonic, so "Cu_t" answers to T. The
// Help submenu starts with no children, but find() still reaches it by its id.
Menu default_menu(std::string_view product_name) {
  Menu m;
  m.entries.push_back(MenuEntry::submenu(
      std::string(kFileSubmenuId), "_File",
      {action_item("__quit__", "_Quit " + std::string(product_name), "<Control>q", MenuAction::Quit)}));
  m.entries.push_back(MenuEntry::submenu(
      std::string(kEditSubmenuId), "_Edit",
      {action_item("__cut__", "Cu_t", "<Control>x", MenuAction::Cut),
       action_item("__copy__", "_Copy", "<Control>c", MenuAction::Copy),
       action_item("__paste__", "_Paste", "<Control>v", MenuAction::Paste),
       MenuEntry::separator(),
       action_item("__select_all__", "Select _All", "<Control>a", MenuAction::SelectAll)}));
  m.entries.push_back(MenuEntry::submenu(
      std::string(kViewSubmenuId), "_View",
      {action_item("__fullscreen__", "Toggle _Full Screen", "F11", MenuAction::Fullscreen)}));
  m.entries.push_back(MenuEntry::submenu(
      std::string(kWindowSubmenuId), "_Window",
      {action_item("__minimize__", "_Minimize", "<Control>m", MenuAction::Minimize),
       action_item("__close_window__", "_Close Window", "<Control>w", MenuAction::CloseWindow)}));
  m.entries.push_back(MenuEntry::submenu(std::string(kHelpSubmenuId), "_Help", {}));
  return m;
}

}  // namespace vorn::shell
