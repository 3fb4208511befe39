#pragma once
// The GTK 3 + WebKitGTK 4.1 shell's shared state (internal; only the gtk_*.cpp
// files include it).
//
// Threading: every GTK/WebKit call in those files runs on the GTK thread (the
// thread that called build()). Other threads reach it only through
// post_main(), which never waits. Objects handed to GLib callbacks are owned
// through shared_ptr/weak_ptr so that a late callback after a window or the
// app has gone does nothing.
//
// The files, one concept each: gtk_app.cpp (start-up and the main-thread
// queue), gtk_window.cpp (windows), gtk_files.cpp (the embedded-file and
// custom-scheme server), gtk_ipc.cpp (script messages and events),
// gtk_menu.cpp (menus), gtk_exit.cpp (exit and restart), gtk_tray.cpp (the
// tray icon).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gobject_ptr.hpp"
#include "vorn/base/panic.hpp"
#include "vorn/log/log.hpp"
#include "vorn/shell/core/assets.hpp"
#include "vorn/shell/core/builder.hpp"
#include "vorn/shell/core/page_outbox.hpp"
#include "vorn/shell/core/router.hpp"
#include "vorn/shell/core/tray.hpp"

namespace vorn::shell::gtk {

inline const vorn::log::Logger kLog("Vorn::shell::gtk");

/// Name of the script message handler the bridge posts to.
inline constexpr const char* kMessageHandler = "vorn";

// Runs a callback body from GLib; an exception is reported as a panic and
// stops here instead of unwinding through C frames.
template <class F>
void guarded(const char* where, F&& f) noexcept {
  try {
    f();
  } catch (...) {
    auto e = std::current_exception();
    vorn::report_panic(e);
    kLog.error("❌ {} panicked: {}", where, vorn::panic_payload_text(e));
  }
}

/// Whether the caller runs on the GTK thread (the owner of the default main
/// context, acquired when the shell is built).
inline bool on_gtk_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

/// Runs `f` on the GTK thread and never waits: at once when called there,
/// otherwise from the default main context. The closure is then the only
/// owner of what `f` captures (move-only captures are fine) and is destroyed
/// on the GTK thread, after it ran.
template <class F>
void run_on_gtk(F f) {
  if (on_gtk_thread()) {
    guarded("main-thread task", f);
    return;
  }
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        guarded("main-thread task", *static_cast<F*>(data));
        return G_SOURCE_REMOVE;
      },
      new F(std::move(f)), [](gpointer data) { delete static_cast<F*>(data); });
}

/// Runs `fn` on the GTK thread (see run_on_gtk).
inline void invoke_on_main(std::function<void()> fn) { run_on_gtk(std::move(fn)); }

/// Counts one release of a pending answer's WebKit objects (a script-message
/// reply with its JSC context, a custom-scheme request) by the thread it ran
/// on; see webkit_release_counts().
void count_webkit_release();

/// Owns a value that holds GTK, WebKit or JSC references: it may travel to
/// other threads, but is released on the GTK thread only. Destroyed elsewhere
/// while it still holds the value, it posts the release there.
template <class T>
class GtkOwned {
 public:
  explicit GtkOwned(std::unique_ptr<T> value) : value_(std::move(value)) {}
  GtkOwned(GtkOwned&&) noexcept = default;
  GtkOwned& operator=(GtkOwned&&) = delete;
  GtkOwned(const GtkOwned&) = delete;
  ~GtkOwned() {
    if (value_ && !on_gtk_thread()) run_on_gtk([v = std::move(value_)] {});
  }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_.get(); }

 private:
  std::unique_ptr<T> value_;
};

/// The sink of a one-time answer (Responder, SchemeResponder) whose target
/// holds WebKit objects. The answer may come from any thread: `prepare` runs
/// there (serialising off the GTK thread), then the target moves into the
/// closure that `deliver` runs on the GTK thread, its only owner from then on.
template <class Answer, class T, class Prepare, class Deliver>
std::function<void(Answer)> answer_on_gtk(GtkOwned<T> target, Prepare prepare, Deliver deliver) {
  // std::function needs a copyable callable: the target waits in a shared
  // slot that the one call empties.
  auto slot = std::make_shared<std::optional<GtkOwned<T>>>(std::move(target));
  return [slot, prepare = std::move(prepare), deliver = std::move(deliver)](Answer answer) {
    if (!slot->has_value()) return;
    GtkOwned<T> owned = std::move(**slot);
    slot->reset();
    run_on_gtk([owned = std::move(owned), prepared = prepare(std::move(answer)), deliver]() mutable {
      deliver(*owned, std::move(prepared));
    });
  };
}

/// Whether `uri` is a page of the embedded interface.
bool is_embedded_url(const char* uri);

class GtkShell;

struct WindowState {
  std::string label;
  GtkShell* shell = nullptr;
  GtkWidget* window = nullptr;  // owned by GTK; null once destroyed
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  /// A menu of this window's own (set_window_menu), shown in place of the
  /// application menu. GTK thread.
  std::optional<Menu> own_menu;
  GtkAccelGroup* accel = nullptr;  // held by the window
  WebKitWebView* view = nullptr;
  /// Proves that a script message comes from a page the bridge was injected
  /// into (see install_bridge); set before the view exists.
  std::string bridge_token;
  std::atomic<bool> alive{false};
  bool maximizable = true;
  bool minimizable = true;
  /// The events waiting for this window's page; filled from any thread,
  /// drained on the GTK thread one batch at a time (see drain_page).
  const std::shared_ptr<PageOutbox> outbox = std::make_shared<PageOutbox>();
  // GTK thread only:
  bool page_ready = false;
  std::uint64_t page_load = 0;  // counts the page's readiness messages
};

/// What the emitting threads need to reach the pages without holding the
/// shell: the alive windows (a copy of the shell's list, kept beside it)
/// and the rules of which events carry state.
struct PageFeeds {
  /// Also the shell's managed state, where the application adds its rules.
  const std::shared_ptr<CoalesceRules> rules = std::make_shared<CoalesceRules>();
  std::mutex mutex;  // a leaf; guards `windows`
  std::vector<std::shared_ptr<WindowState>> windows;
};

/// GTK thread: sends the next waiting batch of `w`'s outbox to its page,
/// unless one is in flight or the page is not ready.
void drain_page(const std::shared_ptr<WindowState>& w);

class GtkWindowHandle final : public Window {
 public:
  GtkWindowHandle(std::shared_ptr<WindowState> s, std::weak_ptr<GtkShell> shell, std::shared_ptr<PageFeeds> feeds)
      : state_(std::move(s)), shell_(std::move(shell)), feeds_(std::move(feeds)) {}
  const std::string& label() const override { return state_->label; }
  bool is_alive() const override { return state_->alive.load(); }
  void close() override;
  void destroy() override {
    on_main([](WindowState& s) { gtk_widget_destroy(s.window); });
  }
  void show() override {
    on_main([](WindowState& s) { gtk_widget_show_all(s.window); });
  }
  void hide() override {
    on_main([](WindowState& s) { gtk_widget_hide(s.window); });
  }
  void unminimize() override {
    on_main([](WindowState& s) { gtk_window_deiconify(GTK_WINDOW(s.window)); });
  }
  void set_focus() override {
    on_main([](WindowState& s) { gtk_window_present(GTK_WINDOW(s.window)); });
  }
  void set_background_color(Rgba c) override {
    on_main([c](WindowState& s) {
      GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
      webkit_web_view_set_background_color(s.view, &rgba);
    });
  }
  Result<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  WindowFacts facts() override;
  DisplayFacts display_facts() override;
  /// The GTK window while it lives, else null. GTK thread only.
  [[nodiscard]] GtkWidget* native() const { return state_->alive.load() ? state_->window : nullptr; }
  void set_fullscreen(bool on) override {
    on_main([on](WindowState& s) {
      if (on) {
        gtk_window_fullscreen(GTK_WINDOW(s.window));
      } else {
        gtk_window_unfullscreen(GTK_WINDOW(s.window));
      }
    });
  }
  void toggle_devtools() override {
    on_main([](WindowState& s) {
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(s.view);
      if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector) != nullptr) {
        webkit_web_inspector_close(inspector);
        return;
      }
      webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(s.view), TRUE);
      webkit_web_inspector_show(inspector);
    });
  }
  void toggle_maximize() override {
    on_main([](WindowState& s) {
      if (gtk_window_is_maximized(GTK_WINDOW(s.window))) {
        gtk_window_unmaximize(GTK_WINDOW(s.window));
      } else {
        gtk_window_maximize(GTK_WINDOW(s.window));
      }
    });
  }

 private:
  template <class F>
  void on_main(F f) {
    invoke_on_main([s = state_, f = std::move(f)] {
      if (s->alive.load() && s->window != nullptr) f(*s);
    });
  }
  std::shared_ptr<WindowState> state_;
  std::weak_ptr<GtkShell> shell_;
  std::shared_ptr<PageFeeds> feeds_;
};

struct SchemeEntry {
  GtkShell* shell;
  std::string scheme;
  SchemeHandler handler;  // empty for the embedded files
};

struct MenuItemData {
  std::weak_ptr<GtkShell> shell;
  std::weak_ptr<WindowState> window;
  std::string id;
  MenuAction action;
};

class GtkShell final : public AppHandle, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(AppDescription description, AppContext context) : description_(std::move(description)), context_(std::move(context)) {}
  ~GtkShell() override;

  Result<void, std::string> init();
  int run(RunEventHandler on_run_event);

  // AppHandle
  StateMap& states() override { return states_; }
  Result<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    VORN_TRY_VOID(emit_script(*feeds_, std::nullopt, event, payload));
    if (listeners_.has_listener(event)) listeners_.dispatch(event, payload.dump());
    return {};
  }
  Result<void, std::string> emit_state(std::string_view event, const std::string& key,
                                       std::function<std::string()> payload_text) override {
    auto text = std::make_shared<const std::function<std::string()>>(std::move(payload_text));
    VORN_TRY_VOID(emit_deferred(*feeds_, event, key, text));
    if (listeners_.has_listener(event)) listeners_.dispatch(event, (*text)());
    return {};
  }
  Listeners& listeners() override { return listeners_; }
  Result<void, std::string> emit_to(std::string_view window_label, std::string_view event,
                                    const nlohmann::ordered_json& payload) override {
    return emit_script(*feeds_, window_label, event, payload);
  }

  void post_main(std::function<void()> fn) override { invoke_on_main(std::move(fn)); }
  bool is_main_thread() const override { return g_main_context_is_owner(g_main_context_default()) != FALSE; }
  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  Result<std::shared_ptr<Window>, std::string> create_window(const WindowConfig& config) override;
  Result<std::shared_ptr<TrayIcon>, std::string> create_tray(TrayConfig config) override;
  Result<std::filesystem::path, std::string> app_data_dir() const override {
    return resolve_app_data_dir(context_.identifier);
  }
  Result<std::filesystem::path, std::string> app_log_dir() const override {
    VORN_TRY(auto dir, app_data_dir());
    return dir / "logs";
  }
  Result<Menu, std::string> default_menu() override { return shell::default_menu(context_.product_name); }
  Result<void, std::string> set_menu(Menu menu) override;
  Result<void, std::string> set_window_menu(std::string_view label, Menu menu) override;
  Result<void, std::string> popup_menu(std::string_view label, Menu menu,
                                       std::optional<std::pair<int, int>> at) override;
  std::optional<Menu> menu() const override {
    std::lock_guard lock(mutex_);
    return menu_;
  }
  void request_exit(int code) override {
    invoke_on_main([w = weak_from_this(), code] {
      if (auto s = w.lock()) s->handle_exit_request(code);
    });
  }
  void request_restart() override {
    invoke_on_main([w = weak_from_this()] {
      if (auto s = w.lock()) {
        s->restart_ = true;
        s->handle_exit_request(0);
      }
    });
  }
  const AppContext& context() const override { return context_; }
  std::vector<std::string> plugin_names() const override { return router_->plugin_names(); }

  /// Queues an event for the shell's web views (all, or the window
  /// `target`'s) without taking a reference to the shell on the calling
  /// thread: only the feeds and the windows' outboxes are touched there.
  static Result<void, std::string> emit_script(PageFeeds& feeds, std::optional<std::string_view> target,
                                               std::string_view event, const nlohmann::ordered_json& payload);
  /// The same for a state whose text `payload_text` gives, written only
  /// when a page takes it.
  static Result<void, std::string> emit_deferred(PageFeeds& feeds, std::string_view event, const std::string& key,
                                                 std::shared_ptr<const std::function<std::string()>> payload_text);

  // GTK thread, from the callbacks below.
  void serve_embedded(WebKitURISchemeRequest* request);
  void serve_custom(const SchemeEntry& entry, WebKitURISchemeRequest* request);
  void on_script_message(const std::shared_ptr<WindowState>& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void on_window_destroyed(const std::shared_ptr<WindowState>& w);
  bool on_close_request(const std::shared_ptr<WindowState>& w);  // true: prevented
  void on_load_committed(WindowState& w) {
    w.page_ready = false;
    w.outbox->pause();
  }
  void on_navigation_refused(const std::shared_ptr<WindowState>& w, const std::string& url);
  void on_menu_item(const MenuItemData& item);
  std::shared_ptr<Window> handle_for(const std::shared_ptr<WindowState>& w) {
    return std::make_shared<GtkWindowHandle>(w, weak_from_this(), feeds_);
  }

 private:
  void create_windows();
  std::shared_ptr<WindowState> build_window(const WindowConfig& config);
  void install_bridge(WebKitUserContentManager* ucm, const std::shared_ptr<WindowState>& w);
  void attach_menu(const std::shared_ptr<WindowState>& w, const Menu& menu);
  /// The alive window `label`, or null.
  std::shared_ptr<WindowState> window_state(std::string_view label);
  void handle_exit_request(std::optional<int> code);
  void send_window_event(const std::shared_ptr<WindowState>& w, WindowEvent& event);
  void restart_process();

  AppDescription description_;
  AppContext context_;
  StateMap states_;
  Listeners listeners_;
  std::unique_ptr<IpcRouter> router_;
  GObjectPtr<WebKitWebContext> web_context_;
  std::shared_ptr<const EmbeddedAssets> assets_;
  std::string csp_;
  bool owns_context_ = false;

  const std::shared_ptr<PageFeeds> feeds_ = std::make_shared<PageFeeds>();
  mutable std::mutex mutex_;  // taken before feeds_->mutex, never after it
  std::vector<std::shared_ptr<WindowState>> windows_;  // alive windows
  std::optional<Menu> menu_;

  // GTK thread only.
  RunEventHandler on_run_;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool restart_ = false;
  bool quitting_ = false;
};


// ----- GLib callbacks (C linkage shape) -----

using WindowRef = std::shared_ptr<WindowState>;
void free_window_ref(gpointer data, GClosure*);

void embedded_scheme_cb(WebKitURISchemeRequest* request, gpointer data);
void free_scheme_entry(gpointer data);
gboolean script_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data);

}  // namespace vorn::shell::gtk
