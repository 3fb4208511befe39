/*
 * Stands in for a desktop shell with no display: it routes commands and scheme requests as an
 * application would, and keeps what it is asked to show or send in memory to be read back. A
 * command enters through invoke(), goes through the router and comes back as a future, while
 * events, menus, popups and exit requests are appended to records under mutex_. Work for the main
 * thread runs at once in Inline mode, otherwise it waits in queue_ until pump() is called.
 * Application callbacks and listeners run after mutex_ is released, so they can call back into the
 * application. Where locks nest, mutex_ is taken before the lock of a tray or of the window
 * record.
 */
#include "vorn/shell/headless/headless.hpp"

#include <mutex>
#include <thread>

#include "core/menu_objects.hpp"
#include "vorn/base/panic.hpp"

namespace vorn::shell {

// What a window handle reaches the app through: cleared first thing when
// the app is destroyed, so a handle kept on another thread emits nothing
// after that.
struct HeadlessApp::Link {
  // Held for the whole of a window's emit and by the application's destructor, so destruction
  // waits for an emit that is already running.
  std::mutex mutex;
  // Null once the application is being destroyed; a window's emit then fails instead of following
  // the pointer.
  HeadlessApp* app = nullptr;
};

// The record of window operations; windows share it, so a handle that
// outlives the app still has somewhere to write.
struct HeadlessApp::WindowOps {
  // Separate from the application's mutex because a handle may still write here after the
  // application is gone.
  std::mutex mutex;
  std::vector<std::string> ops;
  void note(const std::string& label, std::string_view op) {
    std::lock_guard lock(mutex);
    // An entry reads as label, colon, operation: showing the window "main" adds "main:show".
    ops.push_back(label + ":" + std::string(op));
  }
};

// A window that is only state and a record. The flags are atomic because handles may be used from
// several threads, and operations are recorded only while the window is alive. It holds the link
// and the record by shared pointer, never the application itself, so keeping a handle does not
// keep the application alive.
class HeadlessApp::FakeWindow final : public Window {
 public:
  FakeWindow(std::string label, std::shared_ptr<Link> link, std::shared_ptr<WindowOps> ops)
      : label_(std::move(label)), link_(std::move(link)), ops_(std::move(ops)) {}
  const std::string& label() const override { return label_; }
  bool is_alive() const override { return alive_; }
  void close() override { end("close"); }
  void destroy() override { end("destroy"); }
  void show() override { note("show"); }
  void hide() override { note("hide"); }
  void unminimize() override { note("unminimize"); }
  void set_focus() override { note("focus"); }
  void set_background_color(Rgba) override {}
  // A 1280 x 720 window on one 1920 x 1080 monitor.
  WindowFacts facts() override {
    WindowFacts f;
    f.inner_width = f.outer_width = 1280;
    f.inner_height = 720;
    f.outer_height = 757;
    f.fullscreen = fullscreen_;
    f.maximized = maximized_;
    f.title = label_;
    // Follows the window's life, not show() and hide(): those two only leave entries in the
    // record, so this stays true after hide().
    f.visible = alive_;
    f.current_monitor = monitor();
    f.webview_width = 1280;
    f.webview_height = 720;
    return f;
  }
  DisplayFacts display_facts() override { return DisplayFacts{{monitor()}, monitor(), 10, 20}; }
  void set_fullscreen(bool on) override {
    // The flag changes even on a closed window; only the record entry depends on the window being
    // alive.
    fullscreen_ = on;
    note(on ? "fullscreen" : "unfullscreen");
  }
  void toggle_devtools() override { note("devtools"); }
  void toggle_maximize() override {
    maximized_ = !maximized_;
    note(maximized_ ? "maximize" : "unmaximize");
  }
  Result<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // Kept locked until the application's emit returns; releasing it after the null check would
    // let the destructor run in between.
    std::lock_guard lock(link_->mutex);
    if (link_->app == nullptr) return vorn::fail("the application has ended");
    return link_->app->emit(event, payload);
  }

 private:
  void note(std::string_view op) {
    if (alive_) ops_->note(label_, op);
  }
  void end(std::string_view op) {
    // The exchange lets exactly one caller end the window. After close() and then destroy() the
    // record holds "main:close" alone, and two threads closing at once leave one entry.
    if (alive_.exchange(false)) ops_->note(label_, op);
  }
  std::string label_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<WindowOps> ops_;
  std::atomic<bool> alive_{true};
  std::atomic<bool> fullscreen_{false};
  std::atomic<bool> maximized_{false};
  static MonitorInfo monitor() { return MonitorInfo{"headless", 0, 0, 1920, 1080, 1.0}; }
};

// A tray icon kept as its configuration, guarded by its own mutex. Once removed it stays removed:
// later changes are ignored and no handler is given out, but record() still reports the last
// configuration with the removed mark.
class HeadlessApp::FakeTray final : public TrayIcon {
 public:
  FakeTray(TrayConfig config, std::shared_ptr<std::atomic<bool>> host)
      : config_(std::move(config)), host_(std::move(host)) {}
  const std::string& id() const override { return config_.id; }
  bool is_shown() const override {
    std::lock_guard lock(mutex_);
    // Three conditions must hold together: not removed, set visible, and a tray host present now.
    // Losing the host hides the icon without touching its own visible setting, so it shows again
    // when the host returns.
    return !removed_ && config_.visible && host_->load();
  }
  void remove() override {
    std::lock_guard lock(mutex_);
    removed_ = true;
    // Dropping the handlers also releases whatever they captured, even if someone keeps the tray
    // handle. A copy taken earlier by handler_for() can still run.
    config_.on_menu_event = nullptr;
    config_.on_icon_event = nullptr;
  }
  void set_menu(std::vector<MenuEntry> menu) override {
    change([&] { config_.menu = std::move(menu); });
  }
  void set_tooltip(std::string tooltip) override {
    change([&] { config_.tooltip = std::move(tooltip); });
  }
  void set_title(std::string title) override {
    change([&] { config_.title = std::move(title); });
  }
  void set_icon(std::optional<WindowIcon> icon, bool as_template) override {
    change([&] {
      config_.icon = std::move(icon);
      config_.icon_as_template = as_template;
    });
  }
  void set_icon_dir(std::string dir) override {
    change([&] { config_.icon_dir = std::move(dir); });
  }
  void set_visible(bool visible) override {
    change([&] { config_.visible = visible; });
  }
  void set_menu_on_left_click(bool on) override {
    change([&] { config_.menu_on_left_click = on; });
  }
  TrayRecord record() const {
    std::lock_guard lock(mutex_);
    return TrayRecord{config_.id,      config_.tooltip, config_.title,     config_.menu,
                      config_.icon.has_value(), config_.icon_as_template, config_.icon_dir, config_.visible,
                      config_.menu_on_left_click, removed_};
  }
  // The handler of an enabled item, or nothing.
  TrayMenuHandler handler_for(const std::string& item) const {
    // Only a copy of the handler leaves the lock; the caller runs it afterwards, so the handler
    // may change or remove this same tray without deadlock.
    std::lock_guard lock(mutex_);
    if (removed_) return nullptr;
    const Menu menu{config_.menu};
    const MenuEntry* entry = menu.find(item);
    // Entries of another kind and disabled items give nothing, as if the id were unknown.
    if (entry != nullptr && entry->kind == MenuEntry::Kind::Item && entry->enabled) return config_.on_menu_event;
    return nullptr;
  }

 private:
  template <class F>
  void change(F&& f) {
    std::lock_guard lock(mutex_);
    // The check and the change share one lock, so a change cannot slip in after remove().
    if (!removed_) f();
  }
  mutable std::mutex mutex_;
  TrayConfig config_;
  // One flag shared by all the application's trays, so a switch reaches existing icons at once.
  std::shared_ptr<std::atomic<bool>> host_;  // the application's: a host on the desktop
  bool removed_ = false;
};

namespace {
// The application whose pump() is running on this thread, or null. Being per thread, it lets
// is_main_thread() tell the pumping thread from the others without a lock.
thread_local const HeadlessApp* tl_pumping = nullptr;
}

HeadlessApp::HeadlessApp(AppDescription description, AppContext context, Options options)
    : description_(std::move(description)),
      context_(std::move(context)),
      options_(std::move(options)),
      window_ops_(std::make_shared<WindowOps>()),
      link_(std::make_shared<Link>()) {
  // Set before the windows are made, so none of them can find a null application while it lives.
  link_->app = this;
  router_ = std::make_unique<IpcRouter>(description_.plugins, description_.invoke_handler,
                                        context_.build_capability_check);
  for (const auto& w : context_.windows) {
    // A configured window without the create flag is skipped here; create_window() can still make
    // it later under the same label.
    if (w.create) windows_.push_back(std::make_shared<FakeWindow>(w.label, link_, window_ops_));
  }
}

// Window handles kept elsewhere stop reaching the app first; then the
// managed state goes, while the rest of the application it may use still
// exists (as in the GTK shell).
HeadlessApp::~HeadlessApp() {
  {
    std::lock_guard lock(link_->mutex);
    link_->app = nullptr;
  }
  states_.clear();
}

// Builds the application and then starts its plugins in the router's order. The first failing init
// ends the build, and the half-started application is destroyed on return. The setup hook is not
// run here; the caller does that through run_setup().
Result<std::unique_ptr<HeadlessApp>, std::string> HeadlessApp::build(AppBuilder&& builder,
                                                                     AppContext context,
                                                                     Options options) {
  AppDescription description = std::move(builder).take_description();
  // Must come before the description is moved into the application on the next step.
  VORN_TRY_VOID(IpcRouter::check_unique_names(description.plugins));
  std::unique_ptr<HeadlessApp> app(new HeadlessApp(std::move(description), std::move(context), std::move(options)));
  for (const auto& p : app->router_->plugins()) {
    if (p.init) {
      // The application is complete by now, so an init may already emit events or look up windows.
      auto r = p.init(*app);
      if (!r) return vorn::fail(r.error());
    }
  }
  return app;
}

// The origin of a call from the main window's own page. The true marks the page as embedded, the
// same field the GTK shell fills from the page's address.
CallOrigin HeadlessApp::main_origin() {
  return CallOrigin{"main", "main", true, std::string(kEmbeddedOrigin) + "/index.html"};
}

// Returns at once if the handler answers later. In queued mode a handler that answers through
// post_main() needs a pump() first: waiting on the future before that, on the thread that should
// pump, would block forever.
std::future<Reply> HeadlessApp::invoke(CallOrigin origin, std::string command, InvokeBody body) {
  // Owned by the responder's sink, so the promise outlives this call when the answer comes later.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  Invoke call;
  call.app = this;
  call.origin = std::move(origin);
  call.command = std::move(command);
  call.body = std::move(body);
  call.responder = Responder([promise](Reply r) {
    // Callers here read answers as values: one given as text is read back
    // (it is page_json_text's output, so it parses).
    if (r.text) {
      r.value = nlohmann::ordered_json::parse(r.text->text);
      r.text.reset();
    }
    promise->set_value(std::move(r));
  });
  router_->route(std::move(call));
  return future;
}

Result<void, std::string> HeadlessApp::run_setup() {
  if (!description_.setup) return {};
  return description_.setup(*this);
}

// Runs queued work on the calling thread until the queue is empty, including work queued by the
// work itself, and returns how many functions ran. A function that posts one more gives 2. Work
// that keeps reposting itself would keep this from returning.
std::size_t HeadlessApp::pump() {
  std::size_t ran = 0;
  // Saved and put back at the end, so a pump inside another pump, of this or another application,
  // leaves the outer one still marked as the main thread.
  const HeadlessApp* outer = tl_pumping;
  tl_pumping = this;
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      // Taking the whole batch under the lock and running it outside lets a function call
      // post_main(). A nested pump() sees only newer work, which therefore runs before the rest of
      // this batch.
      batch.swap(queue_);
    }
    if (batch.empty()) break;
    for (auto& fn : batch) {
      try {
        fn();
      } catch (...) {
        // One throwing function is reported and counted, and the rest of the batch still runs.
        vorn::report_panic(std::current_exception());
      }
      ++ran;
    }
  }
  tl_pumping = outer;
  return ran;
}

// The first handler registered under exactly this name gets the request and may answer later
// through the responder. An unknown scheme is answered with a 404 right away, so the future is
// still fulfilled.
std::future<SchemeResponse> HeadlessApp::request_scheme(const std::string& scheme, SchemeRequest request) {
  auto promise = std::make_shared<std::promise<SchemeResponse>>();
  auto future = promise->get_future();
  SchemeResponder responder([promise](SchemeResponse r) { promise->set_value(std::move(r)); });
  for (const auto& [name, handler] : description_.schemes) {
    if (name == scheme) {
      handler(std::move(request), responder);
      return future;
    }
  }
  responder.respond(SchemeResponse::text(404, "unknown scheme " + scheme));
  return future;
}

void HeadlessApp::activate_menu_item(const std::string& id) {
  if (description_.on_menu_event) description_.on_menu_event(*this, id);
  // Choosing "quit" hands listeners the text {"id":"quit"}. This goes to the listeners directly,
  // so it does not appear in emitted().
  listeners_.dispatch(kMenuItemActivatedListenerEvent, nlohmann::ordered_json{{"id", id}}.dump());
}

// Acts out a user closing the window: the application's window handler is asked first and may
// refuse. True means the window was ended; false means either a refusal or no live window with
// that label. A handle's own close() skips this question.
bool HeadlessApp::request_close(const std::string& label) {
  std::shared_ptr<FakeWindow> window;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
      if (w->label() == label && w->is_alive()) window = w;
    }
  }
  if (!window) return false;
  // Passed to the handler before prevent_close is read, and the handler runs without mutex_, so it
  // can look up windows or emit.
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  if (description_.on_window_event) description_.on_window_event(*this, *window, event);
  if (event.prevent_close) return false;
  // Recorded as "destroy", so a granted request can be told from a direct close().
  window->destroy();
  return true;
}

// Plugin hooks and the given handler are joined into one handler for this event. The event goes by
// reference, so what they change in it is visible to the caller.
void HeadlessApp::send_run_event(const RunEventHandler& handler, RunEvent& event) {
  const RunEventHandler all = with_plugin_run_hooks(description_.plugins, handler);
  if (all) all(*this, event);
}

std::vector<HeadlessApp::Emitted> HeadlessApp::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

void HeadlessApp::clear_emitted() {
  std::lock_guard lock(mutex_);
  emitted_.clear();
}

std::vector<int> HeadlessApp::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

bool HeadlessApp::restart_requested() const {
  std::lock_guard lock(mutex_);
  return restart_requested_;
}

// Records the event for all windows, then tells listeners inside the process. An invalid name is
// refused before anything is recorded.
Result<void, std::string> HeadlessApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (!is_valid_event_name(event)) return vorn::fail(std::string(kInvalidEventNameText));
  {
    std::lock_guard lock(mutex_);
    emitted_.push_back(Emitted{std::nullopt, std::string(event), payload});
  }
  // The payload is turned into text only if someone listens. mutex_ is already free here, so a
  // listener can emit again.
  if (listeners_.has_listener(event)) listeners_.dispatch(event, payload.dump());
  return {};
}

// Only records the event with its label: listeners are not told, and a label with no window still
// succeeds.
Result<void, std::string> HeadlessApp::emit_to(std::string_view window_label, std::string_view event,
                                               const nlohmann::ordered_json& payload) {
  if (!is_valid_event_name(event)) return vorn::fail(std::string(kInvalidEventNameText));
  std::lock_guard lock(mutex_);
  emitted_.push_back(Emitted{std::string(window_label), std::string(event), payload});
  return {};
}

void HeadlessApp::post_main(std::function<void()> fn) {
  if (options_.main_thread == MainThread::Inline) {
    // Exceptions are reported here as pump() does, so the code that posts sees none of them in
    // either mode.
    try {
      fn();
    } catch (...) {
      vorn::report_panic(std::current_exception());
    }
    return;
  }
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
}

// Inline mode treats every thread as the main one. Otherwise only code running inside this
// application's pump() qualifies, which is why create_window() fails when called outside it.
bool HeadlessApp::is_main_thread() const {
  return options_.main_thread == MainThread::Inline || tl_pumping == this;
}

std::shared_ptr<Window> HeadlessApp::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    // Closed windows stay in the list until the next create_window(), so a lookup has to skip
    // them.
    if (w->label() == label && w->is_alive()) return w;
  }
  return nullptr;
}

std::vector<std::string> HeadlessApp::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& w : windows_) {
    if (w->is_alive()) labels.push_back(w->label());
  }
  return labels;
}

Result<std::shared_ptr<Window>, std::string> HeadlessApp::create_window(const WindowConfig& config) {
  if (!is_main_thread()) return vorn::fail("windows are created on the main thread only");
  // Held from the duplicate check to the insertion, so two calls with one label cannot both
  // succeed.
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w->label() == config.label && w->is_alive()) {
      return vorn::fail("a window labelled " + config.label + " already exists");
    }
  }
  auto window = std::make_shared<FakeWindow>(config.label, link_, window_ops_);
  // Only the list lets go of closed windows; a handle kept elsewhere stays valid.
  std::erase_if(windows_, [](const auto& w) { return !w->is_alive(); });
  windows_.push_back(window);
  // Windows made from the configuration at start leave no such entry.
  window_ops_->note(config.label, "create");
  return std::shared_ptr<Window>(window);
}

Result<std::shared_ptr<TrayIcon>, std::string> HeadlessApp::create_tray(TrayConfig config) {
  std::lock_guard lock(mutex_);
  // The host matters at creation only as a refusal; if it goes away later, existing trays remain
  // and merely stop being shown.
  if (!tray_host_->load()) return vorn::fail(std::string(kNoTrayHostText));
  auto tray = std::make_shared<FakeTray>(std::move(config), tray_host_);
  trays_.push_back(tray);
  return std::shared_ptr<TrayIcon>(tray);
}

std::vector<std::string> HeadlessApp::window_ops() const {
  std::lock_guard lock(window_ops_->mutex);
  return window_ops_->ops;
}

// Lists trays in the order they were created, with removed ones still included.
std::vector<HeadlessApp::TrayRecord> HeadlessApp::trays() const {
  std::lock_guard lock(mutex_);
  std::vector<TrayRecord> out;
  for (const auto& t : trays_) out.push_back(t->record());
  return out;
}

void HeadlessApp::set_tray_host_available(bool available) {
  tray_host_->store(available);
}

bool HeadlessApp::activate_tray_item(const std::string& id) {
  TrayMenuHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Searches from the newest tray back: if two trays both have an enabled "quit" item, the later
    // one handles it.
    for (auto it = trays_.rbegin(); it != trays_.rend() && !handler; ++it) handler = (*it)->handler_for(id);
  }
  if (!handler) return false;
  handler(id);
  return true;
}

Result<std::filesystem::path, std::string> HeadlessApp::app_data_dir() const {
  if (options_.data_dir) return *options_.data_dir;
  return resolve_app_data_dir(context_.identifier);
}

// With a data directory of /tmp/x this gives /tmp/x/logs; a failure to find the data directory is
// passed on.
Result<std::filesystem::path, std::string> HeadlessApp::app_log_dir() const {
  VORN_TRY(auto dir, app_data_dir());
  return dir / "logs";
}

// The namespace is needed because the member function hides the free function of the same name.
Result<Menu, std::string> HeadlessApp::default_menu() { return shell::default_menu(context_.product_name); }

Result<void, std::string> HeadlessApp::set_menu(Menu menu) {
  std::lock_guard lock(mutex_);
  menu_ = std::move(menu);
  return {};
}

std::optional<Menu> HeadlessApp::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

// The label is not checked against the windows, and a second call replaces the first menu.
Result<void, std::string> HeadlessApp::set_window_menu(std::string_view label, Menu menu) {
  std::lock_guard lock(mutex_);
  window_menus_[std::string(label)] = std::move(menu);
  return {};
}

std::optional<Menu> HeadlessApp::window_menu(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = window_menus_.find(label);
  // No menu of its own means nothing here, not the application's menu.
  if (it == window_menus_.end()) return std::nullopt;
  return it->second;
}

// Nothing is shown and no item is chosen; a choice is made separately through
// activate_menu_item().
Result<void, std::string> HeadlessApp::popup_menu(std::string_view label, Menu menu,
                                                  std::optional<std::pair<int, int>> at) {
  std::lock_guard lock(mutex_);
  popups_.push_back(Popup{std::string(label), std::move(menu), at});
  return {};
}

std::vector<HeadlessApp::Popup> HeadlessApp::popups() const {
  std::lock_guard lock(mutex_);
  return popups_;
}

// Nothing stops here: each code is kept in order, so repeated requests can be counted.
void HeadlessApp::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exit_requests_.push_back(code);
}

void HeadlessApp::request_restart() {
  std::lock_guard lock(mutex_);
  restart_requested_ = true;
}

std::vector<std::string> HeadlessApp::plugin_names() const { return router_->plugin_names(); }

}  // namespace vorn::shell
