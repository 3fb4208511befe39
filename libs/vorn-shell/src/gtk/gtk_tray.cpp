// The GTK shell's tray icon: a StatusNotifierItem through the appindicator
// library, with its menu exported over the session bus.
//
// The library reports no missing tray host (it waits for one), so before it
// is asked the shell looks for a host itself: a StatusNotifierWatcher on the
// session bus, or an owner of the X11 system-tray selection that the
// library's fallback would use.

#include "gtk_shell.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <system_error>

// Last: Xlib's macros (None, Status, ...) would clash with names above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace vorn::shell::gtk {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr int kBusCallTimeoutMs = 2000;

bool watcher_on_session_bus() {
  GError* error = nullptr;
  // The session bus is a shared connection that GIO disposes of when its
  // last reference goes. Dropping ours here could dispose of it while the
  // tray library is still fetching it to export the icon, which then never
  // appears; the tray uses the bus for the process's life, so keep it.
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr,
      &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

bool x11_system_tray() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(x));
  Atom atom = XInternAtom(x, selection.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
}

// Writes the icon where the library can find it by name, in a new folder
// under `parent` (empty: the runtime folder); empty on failure (the tray then
// shows the host's generic icon).
std::string write_icon(const WindowIcon& icon, const std::string& id, const std::string& parent) {
  if (icon.width <= 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4)) return {};
  std::filesystem::path base = parent.empty() ? std::filesystem::path(g_get_user_runtime_dir()) : std::filesystem::path(parent);
  std::string dir = (base / (id + "-XXXXXX")).string();
  if (g_mkdtemp_full(dir.data(), 0700) == nullptr) {
    dir = (std::filesystem::temp_directory_path() / (id + "-XXXXXX")).string();
    if (g_mkdtemp_full(dir.data(), 0700) == nullptr) return {};
  }
  auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4, nullptr, nullptr));
  std::string file = (std::filesystem::path(dir) / (id + ".png")).string();
  if (gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", nullptr, nullptr) == FALSE) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return {};
  }
  return dir;
}

class GtkTrayIcon;

struct TrayItemData {
  std::weak_ptr<GtkTrayIcon> tray;
  std::string id;
};

class GtkTrayIcon final : public TrayIcon, public std::enable_shared_from_this<GtkTrayIcon> {
 public:
  explicit GtkTrayIcon(TrayConfig config) : config_(std::move(config)) {}
  ~GtkTrayIcon() override {
    if (indicator_ == nullptr) return;
    // Released on the GTK thread, where the objects live.
    run_on_gtk([indicator = indicator_, menu = menu_, dir = icon_dir_] { release(indicator, menu, dir); });
  }
  const std::string& id() const override { return config_.id; }
  // The host is asked again each time: it may have left since the build.
  bool is_shown() const override {
    return indicator_ != nullptr && config_.visible && (watcher_on_session_bus() || x11_system_tray());
  }

  void build() {
    icon_dir_ = config_.icon ? write_icon(*config_.icon, config_.id, config_.icon_dir) : std::string();
    indicator_ = icon_dir_.empty()
                     ? app_indicator_new(config_.id.c_str(), kGenericIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                     : app_indicator_new_with_path(config_.id.c_str(), config_.id.c_str(),
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    // The item's title is what hosts show as its tooltip.
    app_indicator_set_title(indicator_, config_.tooltip.c_str());
    if (!config_.title.empty()) app_indicator_set_label(indicator_, config_.title.c_str(), nullptr);
    build_menu();
    g_signal_connect_data(indicator_, APP_INDICATOR_SIGNAL_SCROLL_EVENT, G_CALLBACK(scroll_cb),
                          new std::weak_ptr<GtkTrayIcon>(weak_from_this()),
                          [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkTrayIcon>*>(data); },
                          GConnectFlags(0));
    apply_visible();
  }

  void set_menu(std::vector<MenuEntry> menu) override {
    if (indicator_ == nullptr) return;
    config_.menu = std::move(menu);
    GtkWidget* old = std::exchange(menu_, nullptr);
    build_menu();
    gtk_widget_destroy(old);
    g_object_unref(old);
  }
  void set_tooltip(std::string tooltip) override {
    if (indicator_ == nullptr) return;
    config_.tooltip = std::move(tooltip);
    app_indicator_set_title(indicator_, config_.tooltip.c_str());
  }
  void set_title(std::string title) override {
    if (indicator_ == nullptr) return;
    config_.title = std::move(title);
    app_indicator_set_label(indicator_, config_.title.c_str(), nullptr);
  }
  void set_icon(std::optional<WindowIcon> icon, bool as_template) override {
    if (indicator_ == nullptr) return;
    config_.icon = std::move(icon);
    config_.icon_as_template = as_template;
    // A new folder and file name each time: hosts cache an image by its path.
    std::string old_dir = std::exchange(icon_dir_, {});
    if (config_.icon) icon_dir_ = write_icon(*config_.icon, config_.id + "-" + std::to_string(++icon_serial_), config_.icon_dir);
    if (icon_dir_.empty()) {
      app_indicator_set_icon_full(indicator_, kGenericIcon, config_.tooltip.c_str());
    } else {
      app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
      std::string name = config_.id + "-" + std::to_string(icon_serial_);
      app_indicator_set_icon_full(indicator_, name.c_str(), config_.tooltip.c_str());
    }
    remove_dir(old_dir);
  }
  void set_icon_dir(std::string dir) override { config_.icon_dir = std::move(dir); }
  void set_visible(bool visible) override {
    if (indicator_ == nullptr) return;
    config_.visible = visible;
    apply_visible();
  }
  // A StatusNotifierItem with a menu and no activation of its own opens the
  // menu on a left click whatever is asked; the choice is kept for hosts
  // that ask the item to activate instead.
  void set_menu_on_left_click(bool on) override { config_.menu_on_left_click = on; }

  void remove() override {
    if (indicator_ == nullptr) return;
    release(std::exchange(indicator_, nullptr), std::exchange(menu_, nullptr), std::exchange(icon_dir_, {}));
    config_.on_menu_event = nullptr;
    config_.on_icon_event = nullptr;
  }

 private:
  static constexpr const char* kGenericIcon = "application-x-executable";

  static void remove_dir(const std::string& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void apply_visible() {
    app_indicator_set_status(indicator_, config_.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }

  void append_entries(GtkWidget* shell, const std::vector<MenuEntry>& entries) {
    for (const auto& e : entries) {
      GtkWidget* item = nullptr;
      if (e.kind == MenuEntry::Kind::Separator) {
        item = gtk_separator_menu_item_new();
      } else if (e.checked) {
        item = gtk_check_menu_item_new_with_mnemonic(e.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), *e.checked);
      } else {
        item = gtk_menu_item_new_with_mnemonic(e.text.c_str());
      }
      if (e.kind == MenuEntry::Kind::Submenu) {
        GtkWidget* sub = gtk_menu_new();
        append_entries(sub, e.children);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
      } else if (e.kind == MenuEntry::Kind::Item) {
        g_signal_connect_data(item, "activate", G_CALLBACK(item_cb), new TrayItemData{weak_from_this(), e.id},
                              [](gpointer data, GClosure*) { delete static_cast<TrayItemData*>(data); },
                              GConnectFlags(0));
      }
      gtk_widget_set_sensitive(item, e.enabled);
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
    }
  }

  void build_menu() {
    menu_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    append_entries(menu_, config_.menu);
    // A StatusNotifierItem with a menu and no activation of its own opens
    // the menu on a left click, which is what menu_on_left_click asks.
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  }

  static void release(AppIndicator* indicator, GtkWidget* menu, const std::string& icon_dir) {
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    // Disconnecting frees the handlers' data; the last reference takes the
    // item off the bus.
    g_signal_handlers_disconnect_matched(indicator, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(scroll_cb), nullptr);
    g_object_unref(indicator);
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    remove_dir(icon_dir);
  }

  static void item_cb(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<TrayItemData*>(data);
    guarded("tray menu item", [&] {
      auto tray = item->tray.lock();
      if (tray && tray->config_.on_menu_event) {
        auto handler = tray->config_.on_menu_event;  // the handler may remove the tray
        handler(item->id);
      }
    });
  }

  static void scroll_cb(AppIndicator*, gint, guint, gpointer data) {
    guarded("tray icon event", [&] {
      auto tray = static_cast<std::weak_ptr<GtkTrayIcon>*>(data)->lock();
      if (tray && tray->config_.on_icon_event) {
        auto handler = tray->config_.on_icon_event;
        handler(*tray, TrayIconEvent{TrayIconEvent::Kind::Scroll});
      }
    });
  }

  TrayConfig config_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;  // our reference (sunk)
  std::string icon_dir_;
  unsigned icon_serial_ = 0;
};

}  // namespace

Result<std::shared_ptr<TrayIcon>, std::string> GtkShell::create_tray(TrayConfig config) {
  if (!on_gtk_thread()) return vorn::fail("the tray icon is created on the main thread only");
  if (!watcher_on_session_bus() && !x11_system_tray()) return vorn::fail(std::string(kNoTrayHostText));
  auto tray = std::make_shared<GtkTrayIcon>(std::move(config));
  tray->build();
  return std::shared_ptr<TrayIcon>(tray);
}

}  // namespace vorn::shell::gtk
