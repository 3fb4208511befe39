// The GTK shell's menus: building a window's menu bar and running its items.

#include "gtk_shell.hpp"
#include "core/menu_objects.hpp"

namespace vorn::shell::gtk {
namespace {

// Turns a Menu into GTK widgets, as a window's menu bar or as a popup, and carries out what the
// user picks. The setters hand their work to the GTK thread, where build_menu_shell creates the
// widgets recursively. Each clickable item's signal handler owns a MenuItemData, which comes back
// through menu_item_cb to on_menu_item when the item is activated. A window with a menu of its own
// keeps it when the application menu changes.
void menu_item_cb(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<MenuItemData*>(data);
  guarded("menu item", [&] {
    if (auto s = item->shell.lock()) s->on_menu_item(*item);
  });
}

// GLib calls this when it drops the signal closure, so the data lives as long as the handler that
// reads it and goes with the widget.
void free_menu_item(gpointer data, GClosure*) { delete static_cast<MenuItemData*>(data); }

// An item's widget: a check item, an item with an image, or a plain one.
GtkWidget* labelled_item(const MenuEntry& e) {
  // Any value in `checked`, even false, makes a check item, and its icon is then ignored. Setting
  // the state can itself emit "activate"; the handler is connected only after this function
  // returns, so building a ticked item does not run it.
  if (e.checked) {
    GtkWidget* item = gtk_check_menu_item_new_with_mnemonic(e.text.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), *e.checked);
    return item;
  }
  const WindowIcon* icon = e.icon.get();
  // The pixels must be tightly packed RGBA: a 16 by 16 icon needs exactly 16 * 16 * 4 = 1024
  // bytes. With any other size the item falls back to plain text, since GdkPixbuf would read past
  // a shorter buffer.
  if (icon == nullptr || icon->width <= 0 ||
      icon->rgba.size() != static_cast<std::size_t>(icon->width * icon->height * 4)) {
    return gtk_menu_item_new_with_mnemonic(e.text.c_str());
  }
  // GTK 3 menu items hold a box of an image and a label for this.
  GtkWidget* item = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4, nullptr, nullptr));
  // The image keeps its own copy: the entry's bytes may go first.
  auto copy = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_copy(pixbuf.get()));
  // The image widget takes its own reference to the pixbuf, so `copy` may drop its one on return.
  gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(copy.get()));
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new_with_mnemonic(e.text.c_str()));
  gtk_container_add(GTK_CONTAINER(item), box);
  return item;
}

GtkWidget* build_menu_shell(GtkWidget* shell, const std::vector<MenuEntry>& entries,
                            const std::shared_ptr<GtkShell>& app, const std::shared_ptr<WindowState>& w) {
  for (const auto& e : entries) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case MenuEntry::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::Submenu: {
        item = gtk_menu_item_new_with_mnemonic(e.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(sub), w->accel);
        build_menu_shell(sub, e.children, app, w);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        break;
      }
      case MenuEntry::Kind::Item: {
        item = labelled_item(e);
        // The data converts `app` and `w` to weak references, so a menu never keeps the shell or
        // its window state alive.
        g_signal_connect_data(item, "activate", G_CALLBACK(menu_item_cb),
                              new MenuItemData{app, w, e.id, e.action}, free_menu_item, GConnectFlags(0));
        if (!e.accelerator.empty()) {
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(e.accelerator.c_str(), &key, &mods);
          // The parser leaves the key at 0 for text it cannot read; such an item gets no shortcut
          // but can still be clicked. A valid one such as "<Control>s" fires the same "activate"
          // signal as a click.
          if (key != 0) gtk_widget_add_accelerator(item, "activate", w->accel, key, mods, GTK_ACCEL_VISIBLE);
        }
        break;
      }
    }
    gtk_widget_set_sensitive(item, e.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
  }
  return shell;
}
}  // namespace

// The returned pointer keeps the state usable after the lock is released. Don't call this with
// mutex_ held: the mutex is not recursive.
std::shared_ptr<WindowState> GtkShell::window_state(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w->label == label) return w;
  }
  return nullptr;
}

// Success only means that the request was handed over; an unknown label is silently ignored on the
// GTK thread.
Result<void, std::string> GtkShell::set_window_menu(std::string_view label, Menu menu) {
  invoke_on_main([weak = weak_from_this(), label = std::string(label), menu = std::move(menu)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    auto target = self->window_state(label);
    if (!target) return;
    // Stored before attaching because a filled own_menu is what makes set_menu pass this window
    // by.
    target->own_menu = std::move(menu);
    self->attach_menu(target, *target->own_menu);
  });
  return {};
}

Result<void, std::string> GtkShell::popup_menu(std::string_view label, Menu menu,
                                               std::optional<std::pair<int, int>> at) {
  invoke_on_main([weak = weak_from_this(), label = std::string(label), menu = std::move(menu), at] {
    auto self = weak.lock();
    if (!self) return;
    auto target = self->window_state(label);
    if (!target || !target->alive.load() || target->window == nullptr) return;
    // The menu destroys itself once it is closed, its items' data with it.
    GtkWidget* popup = build_menu_shell(gtk_menu_new(), menu.entries, self, target);
    gtk_menu_attach_to_widget(GTK_MENU(popup), target->window, nullptr);
    // GTK deactivates the menu before it activates the chosen item. Destroying the popup right
    // here would free that item's data before its handler ran, so this waits for the idle
    // callback.
    g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
      g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer m) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(m));
        return G_SOURCE_REMOVE;
      }, shell, nullptr);
    }), nullptr);
    gtk_widget_show_all(popup);
    GdkWindow* gdk = gtk_widget_get_window(target->view != nullptr ? GTK_WIDGET(target->view) : target->window);
    // The position is relative to the web view, or to the window if there is no view. With `at` =
    // (40, 60) the menu's top left corner goes to that point, unless GTK moves it to fit the
    // screen.
    if (at && gdk != nullptr) {
      GdkRectangle rect{at->first, at->second, 1, 1};
      gtk_menu_popup_at_rect(GTK_MENU(popup), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
      gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
    }
  });
  return {};
}

Result<void, std::string> GtkShell::set_menu(Menu menu) {
  {
    std::lock_guard lock(mutex_);
    // Stored before the GTK thread is involved, so menu() returns the new menu at once, even while
    // the bars still show the old one.
    menu_ = menu;
  }
  invoke_on_main([weak = weak_from_this(), menu = std::move(menu)] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<std::shared_ptr<WindowState>> windows;
    {
      std::lock_guard lock(self->mutex_);
      // Works on a copy so that the lock is free while widgets are destroyed and built; a callback
      // that takes mutex_ during that time would otherwise deadlock.
      windows = self->windows_;
    }
    for (auto& w : windows) {
      if (!w->own_menu) self->attach_menu(w, menu);
    }
  });
  return {};
}

void GtkShell::attach_menu(const std::shared_ptr<WindowState>& w, const Menu& menu) {
  if (!w->alive.load() || w->box == nullptr) return;
  // Destroying the old bar also frees its items' data and removes their shortcuts from the
  // window's accelerator group.
  if (w->menubar != nullptr) gtk_widget_destroy(w->menubar);
  w->menubar = build_menu_shell(gtk_menu_bar_new(), menu.entries, shared_from_this(), w);
  gtk_box_pack_start(GTK_BOX(w->box), w->menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(w->menubar);
}

// The window may be gone by now, leaving `w` null: custom items and Quit still work, while the
// window and editing actions do nothing.
void GtkShell::on_menu_item(const MenuItemData& item) {
  auto w = item.window.lock();
  auto editing = [&](const char* command) {
    if (w && w->view != nullptr) webkit_web_view_execute_editing_command(w->view, command);
  };
  switch (item.action) {
    case MenuAction::None:
      // An item without a built-in action is reported twice, first to the application's callback
      // and then to the listeners, as {"id":"open"} for the id "open".
      if (description_.on_menu_event) description_.on_menu_event(*this, item.id);
      listeners_.dispatch(kMenuItemActivatedListenerEvent, nlohmann::ordered_json{{"id", item.id}}.dump());
      return;
    case MenuAction::Quit:
      handle_exit_request(0);
      return;
    case MenuAction::CloseWindow:
      // Destroying a widget directly skips GTK's delete event, so the close request is asked here
      // first; true means that the close was prevented.
      if (w && w->window != nullptr && !on_close_request(w)) gtk_widget_destroy(w->window);
      return;
    case MenuAction::Minimize:
      if (w && w->window != nullptr) gtk_window_iconify(GTK_WINDOW(w->window));
      return;
    case MenuAction::Fullscreen:
      if (w && w->window != nullptr) {
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        // Asks GDK for the real state instead of keeping a flag, so the toggle stays right when
        // the window manager changed it. A window not yet realised counts as not fullscreen.
        bool full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        if (full) {
          gtk_window_unfullscreen(GTK_WINDOW(w->window));
        } else {
          gtk_window_fullscreen(GTK_WINDOW(w->window));
        }
      }
      return;
    case MenuAction::Cut:
      editing(WEBKIT_EDITING_COMMAND_CUT);
      return;
    case MenuAction::Copy:
      editing(WEBKIT_EDITING_COMMAND_COPY);
      return;
    case MenuAction::Paste:
      editing(WEBKIT_EDITING_COMMAND_PASTE);
      return;
    case MenuAction::SelectAll:
      editing(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      return;
  }
}

}  // namespace vorn::shell::gtk
