#pragma once
// HeadlessApp: the AppHandle for tests. No display, no GTK.
//
// It holds managed state, records every emitted event and every answer, runs
// the same IPC routing as the real shell (IpcRouter), and runs "main thread"
// work either inline on the posting thread or when the test calls pump().
// Windows are recorded from the context (each WindowConfig with create=true)
// and from create_window; what is done to them is recorded too. Tray icons
// are recorded as they were built, and a test can activate their items.

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorn/shell/core/app_handle.hpp"
#include "vorn/shell/core/builder.hpp"
#include "vorn/shell/core/router.hpp"
#include "vorn/shell/core/tray.hpp"

namespace vorn::shell {

class HeadlessApp final : public AppHandle {
 public:
  enum class MainThread {
    Inline,  // post_main runs the work at once on the calling thread
    Queued,  // post_main queues; pump() runs the queue on the calling thread
  };
  struct Options {
    MainThread main_thread = MainThread::Inline;
    /// Overrides app_data_dir() (app_log_dir() is "logs" under it).
    std::optional<std::filesystem::path> data_dir;
  };

  struct Emitted {
    std::optional<std::string> window;  // nullopt: sent to every web view
    std::string event;
    nlohmann::ordered_json payload;
  };

  /// Builds from the builder's collected parts; runs the plugins' init hooks.
  [[nodiscard]] static Result<std::unique_ptr<HeadlessApp>, std::string> build(
      AppBuilder&& builder, AppContext context, Options options);
  [[nodiscard]] static Result<std::unique_ptr<HeadlessApp>, std::string> build(
      AppBuilder&& builder, AppContext context) {
    return build(std::move(builder), std::move(context), Options{});
  }
  ~HeadlessApp() override;

  // --- driving it from a test ---
  /// The origin of the embedded page in the window "main".
  [[nodiscard]] static CallOrigin main_origin();
  /// Sends a call as a page would; the future gets the answer, as a value
  /// also when it was given as text.
  [[nodiscard]] std::future<Reply> invoke(CallOrigin origin, std::string command,
                                          InvokeBody body = nlohmann::json::object());
  /// Runs the setup hook (as the GTK shell does when the loop is ready).
  Result<void, std::string> run_setup();
  /// Runs queued main-thread work (MainThread::Queued) until the queue is
  /// empty, work posted meanwhile included; returns how many ran.
  std::size_t pump();
  /// Sends a request to a registered scheme handler.
  [[nodiscard]] std::future<SchemeResponse> request_scheme(const std::string& scheme,
                                                           SchemeRequest request);
  /// Delivers a menu activation to the menu-event handler.
  void activate_menu_item(const std::string& id);
  /// A close request of a window: runs the window handler; returns true when
  /// the window closed (not prevented). False for an unknown label.
  bool request_close(const std::string& label);
  /// Passes a run event to the plugins' run-event hooks, then to `handler`
  /// (tests of run-event callbacks), as the real shell does.
  void send_run_event(const RunEventHandler& handler, RunEvent& event);

  [[nodiscard]] std::vector<Emitted> emitted() const;
  void clear_emitted();
  [[nodiscard]] std::vector<int> exit_requests() const;
  [[nodiscard]] bool restart_requested() const;

  /// Every operation on a window since the start, as "label:op" with op one
  /// of create, show, hide, focus, unminimize, close, destroy, fullscreen,
  /// unfullscreen, maximize, unmaximize, devtools.
  [[nodiscard]] std::vector<std::string> window_ops() const;

  /// A tray icon as it was built, and whether it was removed since.
  struct TrayRecord {
    std::string id;
    std::string tooltip;
    std::string title;
    std::vector<MenuEntry> menu;
    bool has_icon = false;
    bool icon_as_template = false;
    std::string icon_dir;
    bool visible = true;
    bool menu_on_left_click = false;
    bool removed = false;
  };
  /// Every tray icon built so far, the removed ones included, oldest first.
  [[nodiscard]] std::vector<TrayRecord> trays() const;
  /// Without a tray host, create_tray fails with kNoTrayHostText, and the
  /// icons made before are no longer shown (TrayIcon::is_shown).
  void set_tray_host_available(bool available);
  /// The menu set_window_menu installed on `label`, if any.
  [[nodiscard]] std::optional<Menu> window_menu(const std::string& label) const;
  /// A pop-up menu as it was asked for.
  struct Popup {
    std::string window;
    Menu menu;
    std::optional<std::pair<int, int>> at;
  };
  [[nodiscard]] std::vector<Popup> popups() const;
  /// Activates the item `id` of the newest tray icon on the desktop, as a
  /// click in its menu would (on the calling thread). False, and nothing
  /// runs, when there is no such icon or enabled item.
  bool activate_tray_item(const std::string& id);

  // --- AppHandle ---
  StateMap& states() override { return states_; }
  Listeners& listeners() override { return listeners_; }
  Result<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  Result<void, std::string> emit_to(std::string_view window_label, std::string_view event,
                                    const nlohmann::ordered_json& payload) override;
  void post_main(std::function<void()> fn) override;
  [[nodiscard]] bool is_main_thread() const override;
  [[nodiscard]] std::shared_ptr<Window> get_window(std::string_view label) override;
  [[nodiscard]] std::vector<std::string> window_labels() override;
  [[nodiscard]] Result<std::shared_ptr<Window>, std::string> create_window(const WindowConfig& config) override;
  [[nodiscard]] Result<std::shared_ptr<TrayIcon>, std::string> create_tray(TrayConfig config) override;
  [[nodiscard]] Result<std::filesystem::path, std::string> app_data_dir() const override;
  [[nodiscard]] Result<std::filesystem::path, std::string> app_log_dir() const override;
  [[nodiscard]] Result<Menu, std::string> default_menu() override;
  Result<void, std::string> set_menu(Menu menu) override;
  [[nodiscard]] std::optional<Menu> menu() const override;
  Result<void, std::string> set_window_menu(std::string_view label, Menu menu) override;
  Result<void, std::string> popup_menu(std::string_view label, Menu menu,
                                       std::optional<std::pair<int, int>> at) override;
  void request_exit(int code) override;
  void request_restart() override;
  [[nodiscard]] const AppContext& context() const override { return context_; }
  [[nodiscard]] std::vector<std::string> plugin_names() const override;

 private:
  class FakeWindow;
  struct Link;
  class FakeTray;
  struct WindowOps;
  HeadlessApp(AppDescription description, AppContext context, Options options);

  AppDescription description_;
  AppContext context_;
  Options options_;
  StateMap states_;
  Listeners listeners_;
  std::unique_ptr<IpcRouter> router_;
  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_;
  std::vector<std::function<void()>> queue_;
  std::shared_ptr<WindowOps> window_ops_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::vector<std::shared_ptr<FakeTray>> trays_;
  std::shared_ptr<std::atomic<bool>> tray_host_ = std::make_shared<std::atomic<bool>>(true);
  std::optional<Menu> menu_;
  std::map<std::string, Menu> window_menus_;
  std::vector<Popup> popups_;
  std::vector<int> exit_requests_;
  bool restart_requested_ = false;
  std::shared_ptr<Link> link_;
};

}  // namespace vorn::shell
