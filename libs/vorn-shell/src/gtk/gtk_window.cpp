// The GTK shell's windows: creating them, their handles, close and destroy.

#include "gtk_shell.hpp"

namespace vorn::shell::gtk {

// The lambda takes its own copy of state_, so it still works if this handle is gone when it runs.
// gtk_widget_destroy emits no "delete-event", so the close question that delete_event_cb puts to
// the application has to be asked here as well. A refusal leaves the window as it is; otherwise
// the destroy leads through destroy_cb to on_window_destroyed.
void GtkWindowHandle::close() {
  invoke_on_main([s = state_] {
    if (!s->alive.load() || s->window == nullptr || s->shell == nullptr) return;
    // The shell outlives its windows' callbacks (it destroys them first).
    auto shared = s->shell->shared_from_this();
    if (!shared->on_close_request(s)) gtk_widget_destroy(s->window);
  });
}

namespace {

// TRUE stops GTK's default handler, which would destroy the window. prevent starts out false, so
// the window closes unless the application's answer came back as a refusal.
gboolean delete_event_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<WindowRef*>(data);
  bool prevent = false;
  guarded("window close request", [&] { prevent = w->shell->on_close_request(w); });
  return prevent ? TRUE : FALSE;
}

void destroy_cb(GtkWidget*, gpointer data) {
  auto& w = *static_cast<WindowRef*>(data);
  guarded("window destroyed", [&] { w->shell->on_window_destroyed(w); });
}

void load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& w = *static_cast<WindowRef*>(data);
  // Commit is the point where the new document replaces the old one; the earlier load events still
  // belong to the previous page.
  if (event == WEBKIT_LOAD_COMMITTED) w->shell->on_load_committed(*w);
}

// Window "main" stays on the embedded interface: a top-level navigation
// elsewhere is refused (and handed to the application, which may open it in
// the user's browser), as is every page's request for a new window.
gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // Response decisions go to WebKit's default handling. This test also guards the cast below,
  // which holds only for the two navigation types.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto& w = *static_cast<WindowRef*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // In a window with another label, an ordinary link to any site gives true and WebKit follows it.
  // The same link asking for a new window gives false whatever the label, and is refused.
  bool stays = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
               (w->label != kInvokeWindowLabel || is_embedded_url(uri));
  if (stays) return FALSE;
  // Ignoring the decision settles it, and the TRUE below keeps WebKit's default handler from
  // deciding again. The address is copied because the request owns uri, and a null one is reported
  // as an empty string.
  webkit_policy_decision_ignore(decision);
  std::string url = uri != nullptr ? uri : "";
  guarded("refused navigation", [&] { w->shell->on_navigation_refused(w, url); });
  return TRUE;
}

gboolean web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& w = *static_cast<WindowRef*>(data);
  kLog.error("❌ web process of window {} ended (reason {})", w->label, static_cast<int>(reason));
  w->page_ready = false;
  return FALSE;
}

}  // namespace

void GtkShell::on_navigation_refused(const std::shared_ptr<WindowState>& w, const std::string& url) {
  kLog.warn("⚠️ window {}: not opening {} here: it is not the embedded interface", w->label, url);
  if (description_.on_navigation_refused) description_.on_navigation_refused(*this, w->label, url);
}

void GtkShell::create_windows() {
  for (const auto& config : context_.windows) {
    if (config.create) build_window(config);
  }
}

// The label check and the build do not share one lock; the thread check is what keeps two callers
// from both passing with the same label. Only live windows count, so a label is free again once
// its window has been destroyed.
Result<std::shared_ptr<Window>, std::string> GtkShell::create_window(const WindowConfig& config) {
  if (!on_gtk_thread()) return vorn::fail("windows are created on the main thread only");
  if (get_window(config.label)) return vorn::fail("a window labelled " + config.label + " already exists");
  return handle_for(build_window(config));
}

// The order matters: the bridge goes in before the view exists, the signal handlers before the
// first load so that its commit is seen, and the window is registered before its page can run. The
// lists and the signal handlers then share the returned state.
std::shared_ptr<WindowState> GtkShell::build_window(const WindowConfig& config) {
  auto w = std::make_shared<WindowState>();
  w->label = config.label;
  w->shell = this;
  w->maximizable = config.maximizable;
  w->minimizable = config.minimizable;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(window);
  gtk_window_set_title(gw, config.title.c_str());
  gtk_window_set_default_size(gw, config.width, config.height);
  gtk_window_set_resizable(gw, config.resizable);
  gtk_window_set_decorated(gw, config.decorations);
  gtk_window_set_deletable(gw, config.closable);
  if (config.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  gtk_window_set_skip_taskbar_hint(gw, config.skip_taskbar);
  gtk_window_set_keep_above(gw, config.always_on_top);
  gtk_window_set_keep_below(gw, config.always_on_bottom);
  if (config.visible_on_all_workspaces) gtk_window_stick(gw);
  gtk_window_set_accept_focus(gw, config.focusable);
  gtk_window_set_focus_on_map(gw, config.focus);
  const WindowIcon& icon = context_.default_icon;
  // Four bytes per pixel: a 32 by 32 icon must hold exactly 4096. The pixbuf trusts the dimensions
  // it is given, so a shorter buffer would be read past its end; on a mismatch the window simply
  // gets no icon of its own.
  if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
    // The pixbuf borrows these bytes without copying them, and GTK keeps a reference to it. They
    // must therefore stay in place in context_, not in a local copy.
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4, nullptr, nullptr));
    gtk_window_set_icon(gw, pixbuf.get());
  }

  auto ucm = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  install_bridge(ucm.get(), w);
  // Both properties can be set only at construction, hence g_object_new. The view takes its own
  // reference to the content manager, so ours may go at the end of the function.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                            "user-content-manager", ucm.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Each connection owns a separate WindowRef, which free_window_ref deletes with the handler.
  // Sharing one between handlers would free it twice.
  g_signal_connect_data(view, "load-changed", G_CALLBACK(load_changed_cb), new WindowRef(w), free_window_ref,
                        GConnectFlags(0));
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(decide_policy_cb), new WindowRef(w), free_window_ref,
                        GConnectFlags(0));
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(web_process_terminated_cb), new WindowRef(w),
                        free_window_ref, GConnectFlags(0));

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  // These pointers own nothing: GTK keeps the widgets, and on_window_destroyed clears window and
  // view.
  w->window = window;
  w->box = box;
  w->view = view;
  auto accel = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
  gtk_window_add_accel_group(gw, accel.get());  // the window holds it from here
  w->accel = accel.get();

  g_signal_connect_data(window, "delete-event", G_CALLBACK(delete_event_cb), new WindowRef(w), free_window_ref,
                        GConnectFlags(0));
  g_signal_connect_data(window, "destroy", G_CALLBACK(destroy_cb), new WindowRef(w), free_window_ref,
                        GConnectFlags(0));
  w->alive = true;
  std::optional<Menu> menu;
  {
    // mutex_ is taken before feeds_->mutex, as in on_window_destroyed; the opposite order in
    // either place could deadlock. The menu is copied under the lock so that attach_menu can run
    // after both are released.
    std::lock_guard lock(mutex_);
    windows_.push_back(w);
    std::lock_guard feeds_lock(feeds_->mutex);
    feeds_->windows.push_back(w);
    menu = menu_;
  }
  if (menu) attach_menu(w, *menu);

  if (config.fullscreen) gtk_window_fullscreen(gw);
  if (config.maximized) gtk_window_maximize(gw);
  std::string url = config.url;
  // Only text containing "://" counts as a full address. "index.html" gets the embedded origin and
  // a slash, "/index.html" just the origin, and an empty url becomes the origin's root.
  if (url.find("://") == std::string::npos) {
    url = std::string(kEmbeddedOrigin) + (url.starts_with("/") ? "" : "/") + url;
  }
  webkit_web_view_load_uri(view, url.c_str());
  // Showing the box and not the window leaves a hidden window with its contents ready, so showing
  // the window alone is enough later.
  gtk_widget_show_all(box);
  if (config.visible) {
    gtk_widget_show(window);
    if (config.focus) gtk_window_present(gw);
  }
  return w;
}

std::shared_ptr<Window> GtkShell::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w->label == label && w->alive.load()) return handle_for(w);
  }
  return nullptr;
}

std::vector<std::string> GtkShell::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& w : windows_) {
    if (w->alive.load()) labels.push_back(w->label);
  }
  return labels;
}

// Only asks: the handler answers by changing the event it receives by reference, and the caller
// does the closing.
bool GtkShell::on_close_request(const std::shared_ptr<WindowState>& w) {
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  send_window_event(w, event);
  return event.prevent_close;
}

void GtkShell::send_window_event(const std::shared_ptr<WindowState>& w, WindowEvent& event) {
  if (!description_.on_window_event) return;
  // The handle lives on the stack for this one call, so a handler must not keep its address.
  GtkWindowHandle handle(w, weak_from_this(), feeds_);
  description_.on_window_event(*this, handle, event);
}

void GtkShell::on_window_destroyed(const std::shared_ptr<WindowState>& w) {
  // The exchange lets the teardown run once; a repeated "destroy" signal finds false and returns.
  if (!w->alive.exchange(false)) return;
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    // Removal comes before the Destroyed event, so a handler that looks up this label no longer
    // finds the window. Erasing cannot invalidate w, which refers to the signal handler's own
    // reference and not to the list's element.
    std::erase(windows_, w);
    last = windows_.empty();
    std::lock_guard feeds_lock(feeds_->mutex);
    std::erase(feeds_->windows, w);
  }
  WindowEvent event{WindowEvent::Kind::Destroyed};
  send_window_event(w, event);
  w->window = nullptr;
  w->view = nullptr;
  w->outbox->clear();
  // During a quit the last window to go must not raise another exit request.
  if (last && !quitting_) handle_exit_request(std::nullopt);
}

}  // namespace vorn::shell::gtk

namespace vorn::shell::gtk {

namespace {

// GDK reports geometry in logical pixels, and these fields hold device pixels: a 1920 by 1080 area
// at scale 2 becomes 3840 by 2160. A null monitor gives a default MonitorInfo.
MonitorInfo monitor_info(GdkMonitor* monitor) {
  MonitorInfo m;
  if (monitor == nullptr) return m;
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  m.name = model != nullptr ? model : "";
  m.x = r.x * scale;
  m.y = r.y * scale;
  m.width = r.width * scale;
  m.height = r.height * scale;
  m.scale_factor = scale;
  return m;
}

bool prefers_dark(GtkWidget* widget) {
  // g_object_get writes a whole gboolean, which is an int, so a C++ bool would be too small here.
  gboolean dark = FALSE;
  g_object_get(gtk_widget_get_settings(widget), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark != FALSE;
}

}  // namespace

WindowFacts GtkWindowHandle::facts() {
  WindowFacts f;
  const WindowState& s = *state_;
  if (!s.alive.load() || s.window == nullptr) return f;
  GtkWindow* gw = GTK_WINDOW(s.window);
  const int scale = gtk_widget_get_scale_factor(s.window);
  f.scale_factor = scale;
  int w = 0, h = 0;
  gtk_window_get_size(gw, &w, &h);
  // Outer size starts equal to inner size and is replaced below once the window has a GdkWindow.
  // At scale 2, 800 by 600 gives 1600 by 1200.
  f.inner_width = f.outer_width = w * scale;
  f.inner_height = f.outer_height = h * scale;
  // A window that was never realized has no GdkWindow, so its position, state flags and monitor
  // keep their defaults.
  if (GdkWindow* gdk = gtk_widget_get_window(s.window)) {
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    f.inner_x = f.outer_x = x * scale;
    f.inner_y = f.outer_y = y * scale;
    GdkRectangle frame{};
    // The frame extents include the window manager's decorations, so they overwrite only the outer
    // values.
    gdk_window_get_frame_extents(gdk, &frame);
    f.outer_x = frame.x * scale;
    f.outer_y = frame.y * scale;
    f.outer_width = frame.width * scale;
    f.outer_height = frame.height * scale;
    const GdkWindowState state = gdk_window_get_state(gdk);
    f.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    f.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    f.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
    f.current_monitor = monitor_info(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk));
  }
  f.maximized = gtk_window_is_maximized(gw) != FALSE;
  f.focused = gtk_window_is_active(gw) != FALSE;
  f.decorated = gtk_window_get_decorated(gw) != FALSE;
  f.resizable = gtk_window_get_resizable(gw) != FALSE;
  // A window of fixed size is reported as not maximizable even if its configuration allowed it.
  f.maximizable = s.maximizable && f.resizable;
  f.minimizable = s.minimizable;
  f.closable = gtk_window_get_deletable(gw) != FALSE;
  f.visible = gtk_widget_get_visible(s.window) != FALSE;
  f.enabled = gtk_widget_get_sensitive(s.window) != FALSE;
  const char* title = gtk_window_get_title(gw);
  f.title = title != nullptr ? title : "";
  f.theme = prefers_dark(s.window) ? "dark" : "light";
  if (s.view != nullptr) {
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(s.view), &a);
    f.webview_x = a.x * scale;
    f.webview_y = a.y * scale;
    f.webview_width = a.width * scale;
    f.webview_height = a.height * scale;
  }
  return f;
}

DisplayFacts GtkWindowHandle::display_facts() {
  DisplayFacts d;
  // Works without a live window too: the default display then stands in.
  GdkDisplay* display = state_->window != nullptr ? gtk_widget_get_display(state_->window) : gdk_display_get_default();
  if (display == nullptr) return d;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) d.monitors.push_back(monitor_info(gdk_display_get_monitor(display, i)));
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  // GDK may name no primary monitor, as on Wayland; the first one is used then.
  if (primary == nullptr && n > 0) primary = gdk_display_get_monitor(display, 0);
  if (primary != nullptr) d.primary = monitor_info(primary);
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) gdk_device_get_position(pointer, nullptr, &d.cursor_x, &d.cursor_y);
  }
  return d;
}

}  // namespace vorn::shell::gtk
