#pragma once
// AppHandle: what the rest of the program sees of the desktop shell.
//
// Implemented by the GTK application (vorn/shell/core/builder.hpp) and by the
// headless test application (vorn/shell/headless/headless.hpp). Everything here may be
// called from any thread unless noted; GTK work is always posted to the GTK
// thread, and nothing here waits for that thread.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/shell/core/context.hpp"
#include "vorn/shell/core/listeners.hpp"
#include "vorn/shell/core/menu.hpp"
#include "vorn/shell/core/state.hpp"
#include "vorn/shell/core/window.hpp"

namespace vorn::shell {
class KvStore;
class TrayIcon;
struct TrayConfig;
}  // namespace vorn::shell

namespace vorn::shell {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // --- managed state (see state.hpp) ---
  [[nodiscard]] virtual StateMap& states() = 0;
  template <class T>
  bool manage(std::shared_ptr<T> value) { return states().manage<T>(std::move(value)); }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_state() { return states().try_state<T>(); }
  /// Panics with "state() called before manage() for " + type name if absent.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() { return states().state<T>(); }

  // --- events ---
  /// Sends `event` with `payload` to every web view (the page's listen()
  /// handlers). Returns at once. A page gets events once it has sent its
  /// first message, and only while it is a page of the embedded interface;
  /// until then they wait (bounded). An invalid name (is_valid_event_name)
  /// is refused with kInvalidEventNameText and nothing is sent. Object keys
  /// reach the page in the payload's order. Every application-level
  /// listener of `event` (listen()) is called too, on this thread, with the
  /// payload's JSON text.
  virtual Result<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  /// A state event whose payload is costly to write (a whole queue), sent
  /// like emit() as the state `key` of `event` (see page_outbox.hpp).
  /// `payload_text` gives the payload's compact JSON text; it must hold what
  /// it writes and may be called on any thread. A shell with pages calls it
  /// only for the one event of that state a page gets, when the page gets
  /// it; listeners of `event` get the text at once. This default writes it at
  /// once and emits that.
  virtual Result<void, std::string> emit_state(std::string_view event, const std::string& key,
                                               std::function<std::string()> payload_text);
  /// Same, to the web view of one window only; a missing window sends nothing.
  virtual Result<void, std::string> emit_to(std::string_view window_label, std::string_view event,
                                            const nlohmann::ordered_json& payload) = 0;

  // --- application-level listeners (see listeners.hpp) ---
  [[nodiscard]] virtual Listeners& listeners() = 0;
  /// Listens to `event` as emitted by emit() or by a shell service; the
  /// handler gets the payload's JSON text. Usable before setup.
  Listeners::Id listen(std::string_view event, Listeners::Handler handler) {
    return listeners().listen(event, std::move(handler));
  }
  void unlisten(Listeners::Id id) { listeners().unlisten(id); }

  // --- threads ---
  /// Runs `fn` on the GTK (main) thread; never waits for it. Exceptions from
  /// `fn` are caught and reported as panics.
  virtual void post_main(std::function<void()> fn) = 0;
  [[nodiscard]] virtual bool is_main_thread() const = 0;

  // --- windows ---
  /// The window with this label, or null.
  [[nodiscard]] virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  [[nodiscard]] virtual std::vector<std::string> window_labels() = 0;
  /// Creates a window from `config` after start; its web view loads the
  /// page afresh. GTK thread only (fails elsewhere); fails too when a window
  /// with that label exists.
  [[nodiscard]] virtual Result<std::shared_ptr<Window>, std::string> create_window(const WindowConfig& config);

  // --- tray (see tray.hpp) ---
  /// Builds a tray icon and shows it on the desktop. GTK thread only. Fails
  /// with a clear error when the desktop has no tray host.
  [[nodiscard]] virtual Result<std::shared_ptr<TrayIcon>, std::string> create_tray(TrayConfig config);

  // --- key-value store (see kv_store.hpp) ---
  /// Opens the store file `file_name` of the application data directory.
  [[nodiscard]] Result<std::shared_ptr<KvStore>, std::string> open_store(std::string_view file_name);

  // --- paths ---
  /// The per-user data directory joined with the identifier (not created).
  [[nodiscard]] virtual Result<std::filesystem::path, std::string> app_data_dir() const = 0;
  /// "logs" under app_data_dir() (not created).
  [[nodiscard]] virtual Result<std::filesystem::path, std::string> app_log_dir() const = 0;

  // --- menus (see menu.hpp) ---
  /// The shell's default application menu for this application.
  [[nodiscard]] virtual Result<Menu, std::string> default_menu() = 0;
  /// Installs `menu` as the application menu of every window (replacing the
  /// one before).
  virtual Result<void, std::string> set_menu(Menu menu) = 0;
  /// The installed application menu, if any.
  [[nodiscard]] virtual std::optional<Menu> menu() const = 0;
  /// Installs `menu` as the menu of the window `label` only; that window
  /// keeps it when the application menu changes later.
  virtual Result<void, std::string> set_window_menu(std::string_view label, Menu menu);
  /// Shows `menu` as a pop-up over the window `label`, at `at` (logical
  /// pixels of its content area) or at the pointer. Returns at once.
  virtual Result<void, std::string> popup_menu(std::string_view label, Menu menu,
                                               std::optional<std::pair<int, int>> at);

  // --- lifecycle ---
  /// Asks the event loop to exit with `code`; the run-event handler sees an
  /// exit request carrying the code and may prevent it.
  virtual void request_exit(int code) = 0;
  /// Exits and starts the program again with the same arguments.
  virtual void request_restart() = 0;

  // --- description ---
  [[nodiscard]] virtual const AppContext& context() const = 0;
  /// Names of the registered shell plugins, in registration order.
  [[nodiscard]] virtual std::vector<std::string> plugin_names() const = 0;
};

/// The per-user data directory for `identifier`: $XDG_DATA_HOME when it is an
/// absolute path, else $HOME/.local/share (the account's home when HOME is
/// unset or empty), joined with `identifier`.
[[nodiscard]] Result<std::filesystem::path, std::string> resolve_app_data_dir(
    std::string_view identifier);
/// The per-user cache folder for `identifier`: $XDG_CACHE_HOME when it is
/// an absolute path, else $HOME/.cache, joined with `identifier`.
[[nodiscard]] Result<std::filesystem::path, std::string> resolve_app_cache_dir(
    std::string_view identifier);

}  // namespace vorn::shell
