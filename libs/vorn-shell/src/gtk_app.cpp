// The GTK 3 + WebKitGTK 4.1 shell.
//
// Threading: every GTK/WebKit call below runs on the GTK thread (the thread
// that called build()). Other threads reach it only through post_main(),
// which never waits. Objects handed to GLib callbacks are owned through
// shared_ptr/weak_ptr so that a late callback after a window or the app has
// gone does nothing.

#include "gtk_app.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "gobject_ptr.hpp"
#include "vorn/base/panic.hpp"
#include "vorn/log/log.hpp"
#include "vorn/shell/router.hpp"

namespace vorn::shell {

namespace {

// Shared by free functions and GtkShell alike, on the GTK thread and on the pool threads that load
// embedded files.
const vorn::log::Logger kLog("Vorn::shell::gtk");

/// Name of the script message handler the bridge posts to.
constexpr const char* kMessageHandler = "vorn";
/// Events queued for a page that has not said "ready" yet; the oldest are
/// dropped beyond this, so a page that never loads cannot grow memory.
constexpr std::size_t kMaxPendingEvents = 10000;

// Runs a callback body from GLib; an exception is reported as a panic and
// stops here instead of unwinding through C frames.
template <class F>
void guarded(const char* where, F&& f) noexcept {
  try {
    f();
  } catch (...) {
    // The exception is kept by pointer so that the panic report and the log line describe the same
    // one. Since the function is noexcept, something thrown while reporting would terminate the
    // process.
    auto e = std::current_exception();
    vorn::report_panic(e);
    kLog.error("❌ {} panicked: {}", where, vorn::panic_payload_text(e));
  }
}

// Runs one posted function. Returning G_SOURCE_REMOVE makes it a one-shot, and the function object
// is freed by delete_posted, which GLib calls as the destroy notify, so nothing is deleted here.
gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  guarded("main-thread task", [&] { (*fn)(); });
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Hands fn to the thread that owns the default main context. When the caller already is that
// thread, GLib runs fn at once, before this returns, and otherwise queues it. Callers must
// therefore not hold a lock that fn also takes: emit_script() and set_menu() both release mutex_
// before they come here.
void invoke_on_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                             delete_posted);
}

// Tells pages of the embedded interface from foreign ones. The slash belongs to the prefix so that
// a longer host name that merely starts with the origin's text does not match. A null URI counts
// as foreign.
bool is_embedded_url(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  std::string prefix = std::string(kEmbeddedOrigin) + "/";
  return u.starts_with(prefix);
}

std::string reason_phrase(int status) {
  const char* phrase = soup_status_get_phrase(static_cast<guint>(status));
  return phrase != nullptr ? phrase : "Unknown";
}

// Answers a request from a finished SchemeResponse and must run on the GTK thread. The body is
// copied into the GBytes, so r may go away as soon as this returns.
void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  // A response without its own reason gets the stock phrase for its status, so 404 is sent as "Not
  // Found".
  std::string reason = r.reason.empty() ? reason_phrase(r.status) : r.reason;
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, r.mime_type.c_str());
  // With explicit headers WebKit takes the type from them, not from the
  // content type set above.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", r.mime_type.c_str());
  // Appending keeps repeated names, so a handler can send the same header more than once.
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop the local references; WebKit holds its own on whatever it still has to read.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// One embedded-file request on its way through the worker pool.
struct AssetJob {
  // Shared ownership keeps the file table alive while a worker reads it, even if the shell is
  // destroyed meanwhile.
  std::shared_ptr<const EmbeddedAssets> assets;
  std::string path;
  std::string csp;
  // Written on the worker thread and read on the GTK thread after the task has returned, so the
  // two do not overlap and no lock is needed.
  SchemeResponse response;
};

void free_asset_job(gpointer data) { delete static_cast<AssetJob*>(data); }

// Maps the three results of load_asset to a response: an error is logged and becomes 500, an empty
// result becomes 404, and a found file becomes a response with its type and bytes.
SchemeResponse asset_response(const EmbeddedAssets& assets, const std::string& path, const std::string& csp) {
  auto asset = load_asset(assets, path);
  if (!asset) {
    kLog.error("❌ {}", asset.error());
    return SchemeResponse::text(500, "cannot read " + path);
  }
  if (!*asset) return SchemeResponse::text(404, "not found: " + path);
  SchemeResponse response;
  response.mime_type = (*asset)->mime_type;
  response.body = std::move((*asset)->bytes);
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // The policy goes with documents, not with scripts, styles or images. The comparison is exact,
  // so it matches the bare type without a charset parameter.
  if (response.mime_type == "text/html") response.headers.emplace_back("Content-Security-Policy", csp);
  return response;
}

// Worker pool thread: no GTK or WebKit here.
void asset_worker(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<AssetJob*>(data);
  guarded("embedded file", [&] { job->response = asset_response(*job->assets, job->path, job->csp); });
  g_task_return_boolean(task, TRUE);
}

// GTK thread.
void asset_done(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
  guarded("embedded file response", [&] { finish_scheme_request(request, job->response); });
  g_object_unref(request);
}

class GtkShell;

// State of one window, shared by its handles, its signal closures and the shell's list. It can
// outlive the widgets, so code that runs later has to check alive or the pointers before using
// them.
struct WindowState {
  std::string label;
  // A plain pointer is enough because ~GtkShell destroys the windows, and with them the signal
  // handlers that follow this pointer, before the shell is gone.
  GtkShell* shell = nullptr;
  GtkWidget* window = nullptr;  // owned by GTK; null once destroyed
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  WebKitWebView* view = nullptr;
  // Atomic because handles read it from other threads. It turns true once in create_window() and
  // false once in on_window_destroyed().
  std::atomic<bool> alive{false};
  // GTK thread only:
  bool page_ready = false;
  std::deque<std::string> pending_scripts;
  // Counts dropped events; deliver() uses it to warn at the first drop and stay quiet about later
  // ones.
  std::size_t dropped_scripts = 0;
};

// What the app holds for a window. It keeps the state alive but not the window, so a call on a
// handle whose window is gone does nothing.
class GtkWindowHandle final : public Window {
 public:
  GtkWindowHandle(std::shared_ptr<WindowState> s, std::weak_ptr<GtkShell> shell)
      : state_(std::move(s)), shell_(std::move(shell)) {}
  const std::string& label() const override { return state_->label; }
  bool is_alive() const override { return state_->alive.load(); }
  void close() override;
  // Destroys the window without asking the app first, unlike close(), which sends CloseRequested
  // and respects a veto.
  void destroy() override {
    on_main([](WindowState& s) { gtk_widget_destroy(s.window); });
  }
  void show() override {
    on_main([](WindowState& s) { gtk_widget_show_all(s.window); });
  }
  void hide() override {
    on_main([](WindowState& s) { gtk_widget_hide(s.window); });
  }
  void set_focus() override {
    on_main([](WindowState& s) { gtk_window_present(GTK_WINDOW(s.window)); });
  }
  void set_background_color(Rgba c) override {
    on_main([c](WindowState& s) {
      // GDK takes channels from 0 to 1, so a value of 51 becomes 51 / 255 = 0.2.
      GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
      webkit_web_view_set_background_color(s.view, &rgba);
    });
  }

 private:
  template <class F>
  void on_main(F f) {
    // The state is captured by shared_ptr and tested when the task runs, not when it is posted,
    // because the window may be destroyed in between.
    invoke_on_main([s = state_, f = std::move(f)] {
      if (s->alive.load() && s->window != nullptr) f(*s);
    });
  }
  std::shared_ptr<WindowState> state_;
  std::weak_ptr<GtkShell> shell_;
};

// Data for one registered URL scheme. The web context's registration owns it and frees it through
// free_scheme_entry().
struct SchemeEntry {
  GtkShell* shell;
  std::string scheme;
  SchemeHandler handler;  // empty for the embedded files
};

// Data behind one menu item's signal. The references are weak because the closure lives inside the
// window's own widget tree and must not keep the window state or the shell alive.
struct MenuItemData {
  std::weak_ptr<GtkShell> shell;
  std::weak_ptr<WindowState> window;
  std::string id;
  MenuAction action;
};

// The running app. It must be owned by a shared_ptr before init() is called, since posted tasks
// and window handles take weak references from it. init() comes first, then run(): creating
// windows needs the router, the web context and the policy that init() prepares.
class GtkShell final : public AppHandle, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(AppSpec spec, AppContext context) : spec_(std::move(spec)), context_(std::move(context)) {}
  ~GtkShell() override;

  Result<void, std::string> init();
  int run(RunEventHandler on_run_event);

  // AppHandle
  StateMap& states() override { return states_; }
  Result<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    return emit_script(std::nullopt, event, payload);
  }
  // A label that matches no window is not an error: the event reaches nobody and the call still
  // succeeds.
  Result<void, std::string> emit_to(std::string_view window_label, std::string_view event,
                                    const nlohmann::ordered_json& payload) override {
    return emit_script(std::string(window_label), event, payload);
  }
  void post_main(std::function<void()> fn) override { invoke_on_main(std::move(fn)); }
  // This works outside a running loop too, because init() acquires the context and keeps it until
  // the destructor.
  bool is_main_thread() const override { return g_main_context_is_owner(g_main_context_default()) != FALSE; }
  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  Result<std::filesystem::path, std::string> app_data_dir() const override {
    return resolve_app_data_dir(context_.identifier);
  }
  Result<std::filesystem::path, std::string> app_log_dir() const override {
    VORN_TRY(auto dir, app_data_dir());
    return dir / "logs";
  }
  Result<Menu, std::string> default_menu() override { return shell::default_menu(context_.product_name); }
  Result<void, std::string> set_menu(Menu menu) override;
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
        // Set before the request, because handle_exit_request() clears it again when the app
        // vetoes the exit. The restart itself happens at the end of run().
        s->restart_ = true;
        s->handle_exit_request(0);
      }
    });
  }
  const AppContext& context() const override { return context_; }
  std::vector<std::string> plugin_names() const override { return router_->plugin_names(); }

  // GTK thread, from the callbacks below.
  void serve_embedded(WebKitURISchemeRequest* request);
  void serve_custom(const SchemeEntry& entry, WebKitURISchemeRequest* request);
  void on_script_message(const std::shared_ptr<WindowState>& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void on_window_destroyed(const std::shared_ptr<WindowState>& w);
  bool on_close_request(const std::shared_ptr<WindowState>& w);  // true: prevented
  // A new document has replaced the old one and has no event listener yet, so events are queued
  // again until it says "ready".
  void on_load_committed(WindowState& w) { w.page_ready = false; }
  void on_menu_item(const MenuItemData& item);
  std::shared_ptr<Window> handle_for(const std::shared_ptr<WindowState>& w) {
    return std::make_shared<GtkWindowHandle>(w, weak_from_this());
  }

 private:
  Result<void, std::string> emit_script(std::optional<std::string> target, std::string_view event,
                                        const nlohmann::ordered_json& payload);
  void deliver(WindowState& w, const std::string& script);
  void flush(WindowState& w);
  void create_windows();
  void create_window(const WindowConfig& config);
  void attach_menu(const std::shared_ptr<WindowState>& w, const Menu& menu);
  void handle_exit_request(std::optional<int> code);
  void send_window_event(const std::shared_ptr<WindowState>& w, WindowEvent& event);
  void restart_process();

  AppSpec spec_;
  AppContext context_;
  StateMap states_;
  std::unique_ptr<IpcRouter> router_;
  GObjectPtr<WebKitWebContext> web_context_;
  std::shared_ptr<const EmbeddedAssets> assets_;
  std::string csp_;
  // Records whether init() got hold of the main context, so that the destructor releases it only
  // in that case.
  bool owns_context_ = false;

  // Guards windows_ and menu_. It is not recursive, and it is released before app callbacks or GTK
  // calls, since those can come back into methods that lock it.
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<WindowState>> windows_;  // alive windows
  // The latest menu given to set_menu(), kept so that windows created later get it too.
  std::optional<Menu> menu_;

  // GTK thread only.
  RunEventHandler on_run_;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool restart_ = false;
  // Set once an exit is accepted or the shell is being destroyed, and not cleared again. It makes
  // further exit requests no-ops.
  bool quitting_ = false;
};

// gtk_widget_destroy() does not emit "delete-event", so the app is asked here through the same
// on_close_request() that the title bar's close button reaches.
void GtkWindowHandle::close() {
  invoke_on_main([s = state_] {
    if (!s->alive.load() || s->window == nullptr || s->shell == nullptr) return;
    // The shell outlives its windows' callbacks (it destroys them first).
    auto shared = s->shell->shared_from_this();
    if (!shared->on_close_request(s)) gtk_widget_destroy(s->window);
  });
}

// ----- GLib callbacks (C linkage shape) -----

void embedded_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  guarded("embedded file request", [&] {
    if (entry->handler) {
      entry->shell->serve_custom(*entry, request);
    } else {
      entry->shell->serve_embedded(request);
    }
  });
}

void free_scheme_entry(gpointer data) { delete static_cast<SchemeEntry*>(data); }

using WindowRef = std::shared_ptr<WindowState>;
// Each signal connection gets its own heap-allocated shared_ptr, freed here when GLib drops the
// closure. The state thus stays valid for as long as a handler can run.
void free_window_ref(gpointer data, GClosure*) { delete static_cast<WindowRef*>(data); }

gboolean script_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& w = *static_cast<WindowRef*>(data);
  guarded("IPC message", [&] { w->shell->on_script_message(w, value, reply); });
  // TRUE tells WebKit that the message is handled and its reply will come, possibly after this
  // callback has returned.
  return TRUE;
}

// Returning TRUE stops GTK's default action, which is to destroy the window. If the app's handler
// throws, prevent stays false and the window closes.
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
  if (event == WEBKIT_LOAD_COMMITTED) w->shell->on_load_committed(*w);
}

gboolean web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& w = *static_cast<WindowRef*>(data);
  kLog.error("❌ web process of window {} ended (reason {})", w->label, static_cast<int>(reason));
  // Events for the dead page are queued from now on instead of being evaluated in a process that
  // no longer exists.
  w->page_ready = false;
  return FALSE;
}

void menu_item_cb(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<MenuItemData*>(data);
  guarded("menu item", [&] {
    if (auto s = item->shell.lock()) s->on_menu_item(*item);
  });
}

void free_menu_item(gpointer data, GClosure*) { delete static_cast<MenuItemData*>(data); }

// ----- GtkShell -----

GtkShell::~GtkShell() {
  std::vector<std::shared_ptr<WindowState>> windows;
  {
    std::lock_guard lock(mutex_);
    windows.swap(windows_);
  }
  // With windows_ already empty, each window destroyed below looks like the last one; this flag
  // stops that from raising an exit request.
  quitting_ = true;
  for (auto& w : windows) {
    if (w->window != nullptr) gtk_widget_destroy(w->window);
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (owns_context_) g_main_context_release(g_main_context_default());
}

Result<void, std::string> GtkShell::init() {
  // Holding the context marks this thread as the GTK thread before the loop runs. Without it,
  // g_main_context_invoke_full() on another thread could acquire the free context itself and run
  // GTK calls there.
  owns_context_ = g_main_context_acquire(g_main_context_default()) != FALSE;
  router_ = std::make_unique<IpcRouter>(spec_.plugins, spec_.invoke_handler, context_.build_capability_check);
  csp_ = content_security_policy(context_.assets, kEmbeddedOrigin);
  assets_ = std::make_shared<const EmbeddedAssets>(context_.assets);

  web_context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  auto register_scheme = [&](const std::string& scheme, SchemeHandler handler) {
    webkit_web_context_register_uri_scheme(web_context_.get(), scheme.c_str(), embedded_scheme_cb,
                                           new SchemeEntry{this, scheme, std::move(handler)}, free_scheme_entry);
    // Secure keeps WebKit from treating these URLs as mixed content, and CORS-enabled lets pages
    // make cross-origin requests to the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  };
  register_scheme(std::string(kEmbeddedScheme), nullptr);
  for (const auto& [scheme, handler] : spec_.schemes) {
    // The embedded scheme is reserved, and an empty handler would be taken for it by
    // embedded_scheme_cb().
    if (scheme == kEmbeddedScheme || !handler) return vorn::fail("invalid URL scheme registration: " + scheme);
    register_scheme(scheme, handler);
  }

  // Plugins start once the router and the schemes are in place but before any window exists, so
  // get_window() finds nothing yet and emitted events reach no page. The first failure ends
  // init().
  for (const auto& plugin : router_->plugins()) {
    if (plugin.init) {
      auto r = plugin.init(*this);
      if (!r) return vorn::fail(r.error());
    }
  }
  return {};
}

// Creates the windows, reports Ready, runs setup, then blocks in the loop until an exit is
// accepted. Setup can already look up windows, but their pages make no real progress until the
// loop runs.
int GtkShell::run(RunEventHandler on_run_event) {
  on_run_ = std::move(on_run_event);
  loop_ = g_main_loop_new(nullptr, FALSE);
  create_windows();
  RunEvent ready{RunEvent::Kind::Ready};
  if (on_run_) on_run_(*this, ready);
  if (spec_.setup) {
    Result<void, std::string> r;
    try {
      r = spec_.setup(*this);
      if (!r) vorn::panic("Failed to setup app: " + r.error());
    } catch (...) {
      // A failed setup ends the process after the panic hook ran.
      vorn::report_panic(std::current_exception());
      // _Exit() runs no destructors or exit handlers and does not flush stdio, so buffered output
      // is written out first.
      std::fflush(nullptr);
      std::_Exit(101);
    }
  }
  // The exit may have been accepted during Ready or setup. g_main_loop_run() would forget that
  // earlier quit and block, so the loop is skipped.
  if (!quitting_) g_main_loop_run(loop_);
  RunEvent exit_event{RunEvent::Kind::Exit};
  exit_event.exit_code = exit_code_;
  if (on_run_) on_run_(*this, exit_event);
  // On success this does not return, because the process image is replaced and no destructors run.
  // The Exit event above is therefore the app's last chance to clean up. If the restart fails,
  // run() returns as usual.
  if (restart_) restart_process();
  return exit_code_;
}

// Starts the same program again with the same arguments. The kernel lists them with a NUL after
// each, so "app\0--x\0" becomes {"app", "--x"}, and two NULs in a row keep an empty argument.
void GtkShell::restart_process() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // execv() needs a program name even when the argument list could not be read.
  if (args.empty()) args.push_back(context_.executable_name);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change from here until execv().
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // This link refers to the running program itself, so neither PATH, the working directory nor
  // argv[0] matters. execv() returns only on failure, which leads to the log line below.
  execv("/proc/self/exe", argv.data());
  kLog.error("❌ restart failed: {}", std::strerror(errno));
}

// The one way out of the app. No code means that the last window closed; a code means that someone
// asked to exit. The app may veto either one, which also cancels a pending restart.
void GtkShell::handle_exit_request(std::optional<int> code) {
  if (quitting_) return;
  RunEvent event{RunEvent::Kind::ExitRequested};
  event.exit_code = code;
  if (on_run_) on_run_(*this, event);
  if (event.prevent_exit) {
    restart_ = false;
    return;
  }
  quitting_ = true;
  exit_code_ = code.value_or(0);
  // The loop does not exist before run(). An exit accepted that early is remembered in quitting_
  // and makes run() skip the loop.
  if (loop_ != nullptr) g_main_loop_quit(loop_);
}

void GtkShell::create_windows() {
  for (const auto& config : context_.windows) {
    if (config.create) create_window(config);
  }
}

// Builds one window on the GTK thread: widgets and signals first, then the state is marked alive
// and listed, then the menu is attached and the page loaded.
void GtkShell::create_window(const WindowConfig& config) {
  auto w = std::make_shared<WindowState>();
  w->label = config.label;
  w->shell = this;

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
  // The pixbuf trusts the given dimensions, so the data must match them exactly: a 32 by 32 icon
  // needs 32 * 32 * 4 = 4096 bytes. An icon that does not match is left out.
  if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
    // No copy is made and no free function is given: the pixbuf reads the pixels straight from
    // context_, which must keep them unchanged while a window uses the icon.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(gw, pixbuf);
    g_object_unref(pixbuf);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The scripts run in the order given, before the page's own scripts, on each page loaded in the
  // top frame but not in its iframes.
  for (const auto& source : context_.init_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  // Connected before the handler is registered, so that no message can arrive without a listener.
  // The part after "::" must equal the registered name.
  g_signal_connect_data(ucm, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                        G_CALLBACK(script_message_cb), new WindowRef(w), free_window_ref, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, nullptr);

  // Both properties can be set only during construction, hence g_object_new() with them rather
  // than setters afterwards.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                            "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect_data(view, "load-changed", G_CALLBACK(load_changed_cb), new WindowRef(w), free_window_ref,
                        GConnectFlags(0));
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(web_process_terminated_cb), new WindowRef(w),
                        free_window_ref, GConnectFlags(0));

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The view is packed from the end so that attach_menu() can put a menu bar at the start, above
  // it, at any later time.
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  w->window = window;
  w->box = box;
  w->view = view;
  w->accel = gtk_accel_group_new();
  gtk_window_add_accel_group(gw, w->accel);
  g_object_unref(w->accel);  // the window holds it

  g_signal_connect_data(window, "delete-event", G_CALLBACK(delete_event_cb), new WindowRef(w), free_window_ref,
                        GConnectFlags(0));
  g_signal_connect_data(window, "destroy", G_CALLBACK(destroy_cb), new WindowRef(w), free_window_ref,
                        GConnectFlags(0));
  // Set once the widget pointers are in place, and before attach_menu(), which ignores windows
  // that are not alive.
  w->alive = true;
  std::optional<Menu> menu;
  {
    std::lock_guard lock(mutex_);
    windows_.push_back(w);
    // Copied under the same lock that lists the window. A set_menu() on another thread has either
    // stored its menu before this copy or finds the window in the list when its posted task runs.
    menu = menu_;
  }
  if (menu) attach_menu(w, *menu);

  if (config.fullscreen) gtk_window_fullscreen(gw);
  if (config.maximized) gtk_window_maximize(gw);
  std::string url = config.url;
  // A URL without a scheme names an embedded file: both "a.html" and "/a.html" become the embedded
  // origin followed by "/a.html". Anything containing "://" is loaded unchanged.
  if (url.find("://") == std::string::npos) {
    url = std::string(kEmbeddedOrigin) + (url.starts_with("/") ? "" : "/") + url;
  }
  webkit_web_view_load_uri(view, url.c_str());
  // The contents are shown separately from the window, so a window configured as hidden still
  // loads its page and is complete when it is shown later.
  gtk_widget_show_all(box);
  if (config.visible) {
    gtk_widget_show(window);
    if (config.focus) gtk_window_present(gw);
  }
}

// Each call makes a new handle over the shared state, so handles to one window are
// interchangeable. Returns null when no living window has the label; with duplicate labels the one
// created first wins.
std::shared_ptr<Window> GtkShell::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w->label == label && w->alive.load()) return std::make_shared<GtkWindowHandle>(w, weak_from_this());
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

// Can be called from any thread. The result covers the event name only: delivery happens later on
// the GTK thread, and a missing window or a script error is not reported back.
Result<void, std::string> GtkShell::emit_script(std::optional<std::string> target, std::string_view event,
                                                const nlohmann::ordered_json& payload) {
  if (!is_valid_event_name(event)) return vorn::fail(std::string(kInvalidEventNameText));
  // Built here, on the emitting thread; the GTK thread only delivers it.
  std::string script = event_script(event, payload);
  invoke_on_main([weak = weak_from_this(), target = std::move(target), script = std::move(script)] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<std::shared_ptr<WindowState>> windows;
    {
      // The list is copied so that the lock is not held while scripts are handed to WebKit.
      std::lock_guard lock(self->mutex_);
      windows = self->windows_;
    }
    for (auto& w : windows) {
      if (target && w->label != *target) continue;
      if (w->alive.load()) self->deliver(*w, script);
    }
  });
  return {};
}

// Evaluates the script at once on a ready page and queues it otherwise. When the queue holds 10000
// entries, the oldest makes room for the new one, so the latest events survive.
void GtkShell::deliver(WindowState& w, const std::string& script) {
  if (!w.page_ready) {
    if (w.pending_scripts.size() >= kMaxPendingEvents) {
      w.pending_scripts.pop_front();
      if (w.dropped_scripts++ == 0) kLog.warn("⚠️ window {}: page not ready, dropping old events", w.label);
    }
    w.pending_scripts.push_back(script);
    return;
  }
  // No completion callback is passed, so the script's result and errors are ignored.
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Sends queued events oldest first. page_ready must be set before the call, both for this loop to
// start and for deliver() to evaluate a script instead of queueing it again.
void GtkShell::flush(WindowState& w) {
  while (w.page_ready && !w.pending_scripts.empty()) {
    std::string script = std::move(w.pending_scripts.front());
    w.pending_scripts.pop_front();
    deliver(w, script);
  }
}

namespace {
// The reply to one script message, answered on the GTK thread while its
// window lives (after that WebKit has dropped the page's side of it).
struct PendingReply {
  // The reference on the reply lets the answer come after the signal handler has returned, and the
  // context is kept because the answer string has to be created in it. The window is weak so that
  // an unanswered call does not hold its state.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c, std::weak_ptr<WindowState> w)
      : reply(webkit_script_message_reply_ref(r)), context(GObjectPtr<JSCContext>::ref(c)), window(std::move(w)) {}
  // Not copyable, because the destructor gives back exactly the one reference taken above.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;
  std::weak_ptr<WindowState> window;
};

// A missing or non-string property yields an empty string, so callers cannot tell the two apart;
// for "kind" both end as an invalid message.
std::string jsc_string_property(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> v = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(object, name));
  if (!v || !jsc_value_is_string(v.get())) return {};
  gchar* s = jsc_value_to_string(v.get());
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

// The script message carries either "args" (JSON) or "raw" (the Base64 text
// of a byte payload: typed arrays do not survive the message's structured
// clone into this process as typed arrays).
Result<InvokeBody, std::string> read_args(JSCValue* message) {
  GObjectPtr<JSCValue> raw = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(message, "raw"));
  if (raw && jsc_value_is_string(raw.get())) {
    gchar* text = jsc_value_to_string(raw.get());
    gsize size = 0;
    guchar* bytes = g_base64_decode(text, &size);
    g_free(text);
    // The decoded buffer belongs to GLib's allocator, so it is copied into a vector and then
    // released with g_free().
    std::vector<std::uint8_t> out(bytes, bytes + size);
    g_free(bytes);
    return InvokeBody(std::move(out));
  }
  GObjectPtr<JSCValue> args = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(message, "args"));
  // A call without arguments is passed on as an empty JSON object rather than as an error.
  if (!args || jsc_value_is_undefined(args.get())) return InvokeBody(nlohmann::json::object());
  gchar* text = jsc_value_to_json(args.get(), 0);
  if (text == nullptr) return vorn::fail(std::string("the arguments cannot be sent as JSON"));
  // With exceptions turned off, a parse failure gives a discarded value, so text is freed on that
  // path as well.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (parsed.is_discarded()) return vorn::fail(std::string("the arguments cannot be sent as JSON"));
  return InvokeBody(std::move(parsed));
}
}  // namespace

// Entry point for messages from the page's bridge. It handles "ready" itself, passes "invoke" to
// the router, and rejects other kinds. The responder is built first so that each of these branches
// can answer through it.
void GtkShell::on_script_message(const std::shared_ptr<WindowState>& w, JSCValue* value,
                                 WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), w);
  // The responder may be called later and from another thread: the reply text is made on the
  // calling thread, and only the JavaScript value and the WebKit call are moved to the GTK thread.
  Responder responder([pending](Reply r) {
    std::string text = reply_text(r);
    invoke_on_main([pending, text = std::move(text)] {
      auto window = pending->window.lock();
      if (!window || !window->alive.load()) return;
      JSCValue* v = jsc_value_new_string(pending->context.get(), text.c_str());
      webkit_script_message_reply_return_value(pending->reply, v);
      g_object_unref(v);
    });
  });

  if (!w->alive.load() || w->view == nullptr) return;  // the window is going away
  if (!jsc_value_is_object(value)) {
    responder.reject_text("invalid IPC message");
    return;
  }
  std::string kind = jsc_string_property(value, "kind");
  if (kind == "ready") {
    // Events carry the core's state: only pages of the embedded interface
    // get them. A foreign page in the window leaves them queued.
    if (is_embedded_url(webkit_web_view_get_uri(w->view))) {
      w->page_ready = true;
      flush(*w);
    }
    responder.resolve(nullptr);
    return;
  }
  if (kind != "invoke") {
    responder.reject_text("invalid IPC message");
    return;
  }
  Invoke call;
  call.app = this;
  call.command = jsc_string_property(value, "cmd");
  const char* uri = webkit_web_view_get_uri(w->view);
  // The origin comes from the window and the view's current URI, not from the message, so a page
  // cannot claim to be another one. The URI is copied, since WebKit owns the original.
  call.origin = CallOrigin{w->label, w->label, is_embedded_url(uri), uri != nullptr ? uri : ""};
  auto body = read_args(value);
  call.responder = responder;
  if (!body) {
    responder.reject_text(body.error());
    return;
  }
  call.body = std::move(*body);
  // From here the router answers through the responder, whenever the command is done.
  router_->route(std::move(call));
}

// Answers malformed URLs with 400 and other hosts with 404 right away, and gives the rest to the
// worker pool. The lookup uses the decoded path without the query, so "/my%20page.html?x=1" looks
// for "/my page.html".
void GtkShell::serve_embedded(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GError* error = nullptr;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, &error);
  if (parsed == nullptr) {
    g_clear_error(&error);
    finish_scheme_request(request, SchemeResponse::text(400, "bad request"));
    return;
  }
  std::string host = g_uri_get_host(parsed) != nullptr ? g_uri_get_host(parsed) : "";
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  if (path.empty() || path == "/") path = "/index.html";
  if (host != "localhost") {
    finish_scheme_request(request, SchemeResponse::text(404, "not found"));
    return;
  }
  // Decompressing runs on GLib's worker pool (a large script or the
  // WebAssembly module would otherwise stall the window); the response is
  // finished back on the GTK thread.
  GTask* task = g_task_new(nullptr, nullptr, asset_done, g_object_ref(request));
  // The job gets its own copies so that the worker does not touch the shell. The 500 placed here
  // is what the page receives if loading throws.
  auto* job = new AssetJob{assets_, path, csp_, SchemeResponse::text(500, "cannot read " + path)};
  g_task_set_task_data(task, job, free_asset_job);
  g_task_run_in_thread(task, asset_worker);
  // The running task holds its own reference until asset_done() has been called.
  g_object_unref(task);
}

// Copies everything the handler needs into a SchemeRequest, so the handler can move it to another
// thread and answer long after this call has returned.
void GtkShell::serve_custom(const SchemeEntry& entry, WebKitURISchemeRequest* request) {
  SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method != nullptr ? method : "GET";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) req.headers.emplace_back(name, value);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    // The request body is already in memory in the UI process.
    std::array<std::uint8_t, 16384> chunk{};
    for (;;) {
      gssize n = g_input_stream_read(body, chunk.data(), chunk.size(), nullptr, nullptr);
      // Zero marks the end of the body and a negative count a read error; either one ends the
      // loop.
      if (n <= 0) break;
      req.body.insert(req.body.end(), chunk.data(), chunk.data() + n);
    }
    g_object_unref(body);
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
      // The window is found by comparing view pointers. If none matches, window_label keeps its
      // initial value.
      if (w->view == view) req.window_label = w->label;
    }
  }
  // Held by the responder and its copies, so the request stays valid until the answer has been
  // sent.
  auto owned = GObjectPtr<WebKitURISchemeRequest>::ref(request);
  SchemeResponder responder([owned](SchemeResponse r) {
    invoke_on_main([owned, r = std::move(r)] { finish_scheme_request(owned.get(), r); });
  });
  entry.handler(std::move(req), responder);
}

bool GtkShell::on_close_request(const std::shared_ptr<WindowState>& w) {
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  send_window_event(w, event);
  return event.prevent_close;
}

// The handle lives on the stack and is valid during the callback only; a handler that wants to
// keep the window should take its own from get_window(). The event is passed by reference so that
// the handler can set its veto.
void GtkShell::send_window_event(const std::shared_ptr<WindowState>& w, WindowEvent& event) {
  if (!spec_.on_window_event) return;
  GtkWindowHandle handle(w, weak_from_this());
  spec_.on_window_event(*this, handle, event);
}

void GtkShell::on_window_destroyed(const std::shared_ptr<WindowState>& w) {
  // GTK can emit "destroy" more than once for a widget. The exchange lets only the first one
  // through, so the Destroyed event and the exit check happen once.
  if (!w->alive.exchange(false)) return;
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    std::erase(windows_, w);
    last = windows_.empty();
  }
  // Sent after the window has left the list but before its pointers are cleared. The handler can
  // still read the label, while is_alive() is already false and actions on the handle do nothing.
  WindowEvent event{WindowEvent::Kind::Destroyed};
  send_window_event(w, event);
  w->window = nullptr;
  w->view = nullptr;
  w->pending_scripts.clear();
  // Closing the last window asks to exit without a code. If the app vetoes that, it keeps running
  // with no windows.
  if (last && !quitting_) handle_exit_request(std::nullopt);
}

Result<void, std::string> GtkShell::set_menu(Menu menu) {
  {
    std::lock_guard lock(mutex_);
    // Stored at once, so menu() returns the new menu even before the windows show it.
    menu_ = menu;
  }
  invoke_on_main([weak = weak_from_this(), menu = std::move(menu)] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<std::shared_ptr<WindowState>> windows;
    {
      std::lock_guard lock(self->mutex_);
      windows = self->windows_;
    }
    for (auto& w : windows) self->attach_menu(w, menu);
  });
  return {};
}

namespace {
// Fills a menu bar or a submenu from the entries, calling itself for nested ones, and returns the
// shell it was given. Each window needs its own set of widgets, because a GTK widget can have only
// one parent.
GtkWidget* build_menu_shell(GtkWidget* shell, const std::vector<MenuEntry>& entries,
                            const std::shared_ptr<GtkShell>& app, const std::shared_ptr<WindowState>& w) {
  for (const auto& e : entries) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case MenuEntry::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::Submenu: {
        // In a mnemonic label an underscore marks the access key, so "_File" shows as File and
        // opens with Alt+F.
        item = gtk_menu_item_new_with_mnemonic(e.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(sub), w->accel);
        build_menu_shell(sub, e.children, app, w);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        break;
      }
      case MenuEntry::Kind::Item: {
        item = gtk_menu_item_new_with_mnemonic(e.text.c_str());
        g_signal_connect_data(item, "activate", G_CALLBACK(menu_item_cb),
                              new MenuItemData{app, w, e.id, e.action}, free_menu_item, GConnectFlags(0));
        if (!e.accelerator.empty()) {
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(e.accelerator.c_str(), &key, &mods);
          // The text is in GTK's form: "<Control>q" gives the key q with the Control modifier. A
          // key of 0 means it could not be parsed, and the item then simply has no shortcut.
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

void GtkShell::attach_menu(const std::shared_ptr<WindowState>& w, const Menu& menu) {
  if (!w->alive.load() || w->box == nullptr) return;
  // Replaces the old bar rather than changing it. Destroying it also drops its items with their
  // signal data and shortcuts, so an old shortcut cannot fire beside a new one.
  if (w->menubar != nullptr) gtk_widget_destroy(w->menubar);
  w->menubar = build_menu_shell(gtk_menu_bar_new(), menu.entries, shared_from_this(), w);
  gtk_box_pack_start(GTK_BOX(w->box), w->menubar, FALSE, FALSE, 0);
  // Needed because create_window() has already shown the rest of the box when a menu is set later.
  gtk_widget_show_all(w->menubar);
}

// Items with a built-in action are handled here, and the others are reported to the app by id. The
// window may be gone by now, so each window action checks it first and otherwise does nothing.
void GtkShell::on_menu_item(const MenuItemData& item) {
  auto w = item.window.lock();
  auto editing = [&](const char* command) {
    if (w && w->view != nullptr) webkit_web_view_execute_editing_command(w->view, command);
  };
  switch (item.action) {
    case MenuAction::None:
      if (spec_.on_menu_event) spec_.on_menu_event(*this, item.id);
      return;
    case MenuAction::Quit:
      handle_exit_request(0);
      return;
    case MenuAction::CloseWindow:
      // Asks the app first, so a veto works for the menu item just as it does for the title bar.
      if (w && w->window != nullptr && !on_close_request(w)) gtk_widget_destroy(w->window);
      return;
    case MenuAction::Minimize:
      if (w && w->window != nullptr) gtk_window_iconify(GTK_WINDOW(w->window));
      return;
    case MenuAction::Fullscreen:
      if (w && w->window != nullptr) {
        // The state is read from GDK instead of being remembered, so it also reflects changes made
        // through the window manager. A window that is not realized yet has no GdkWindow and
        // counts as not fullscreen.
        GdkWindow* gdk = gtk_widget_get_window(w->window);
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

// Holds the lasting strong reference to the shell. Posted tasks and menu items keep weak ones, so
// destroying this object ends the shell and closes its windows.
class GtkAppOwner final : public App {
 public:
  explicit GtkAppOwner(std::shared_ptr<GtkShell> shell) : shell_(std::move(shell)) {}
  AppHandle& handle() override { return *shell_; }
  int run(RunEventHandler on_run_event) override { return shell_->run(std::move(on_run_event)); }

 private:
  std::shared_ptr<GtkShell> shell_;
};

}  // namespace

// Plugin names are checked before GTK is touched, so that error needs no display. The calling
// thread becomes the GTK thread and must also be the one that calls run().
Result<std::unique_ptr<App>, std::string> build_gtk_app(AppSpec spec, AppContext context) {
  VORN_TRY_VOID(IpcRouter::check_unique_names(spec.plugins));
  // gtk_init() would end the process when no display can be opened; the checking variant lets this
  // be returned as an error.
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    const char* display = std::getenv("DISPLAY");
    return vorn::fail(std::string("failed to initialize GTK: cannot open display ") +
                      (display != nullptr && *display != '\0' ? display : "(DISPLAY is not set)"));
  }
  auto shell = std::make_shared<GtkShell>(std::move(spec), std::move(context));
  // If init() fails, the local shared_ptr destroys the shell on return, which also releases the
  // main context.
  VORN_TRY_VOID(shell->init());
  return std::unique_ptr<App>(new GtkAppOwner(std::move(shell)));
}

}  // namespace vorn::shell
