#pragma once
// Building and running the application.
//
//   shell::AppBuilder b;
//   b.plugin({.name = "log"}).invoke_handler(dispatch).setup(setup_app);
//   VORN_TRY(auto app, std::move(b).build(generate_context()));   // GTK
//   app->run(on_run_event);
//
// build() opens the display (failing cleanly when there is none), runs the
// plugins' init hooks in order and prepares the windows. run() enters the GTK
// main loop: when it is ready the windows of the context are created, then the
// setup hook runs once (an error panics "Failed to setup app: " + text). The
// run-event handler sees Ready, each ExitRequested (it may prevent it) and
// Exit. Exit comes once, after the event loop has ended and before the shell
// destroys anything: the handler's place to tear the application down. For a
// restart the shell then replaces the process (execv, same arguments), so
// the handler must leave it ready for that (standard descriptors restored).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/shell/core/app_handle.hpp"
#include "vorn/shell/core/context.hpp"
#include "vorn/shell/core/ipc.hpp"
#include "vorn/shell/core/plugin.hpp"
#include "vorn/shell/core/scheme.hpp"
#include "vorn/shell/core/window.hpp"

namespace vorn::shell {

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind = Kind::Ready;
  /// ExitRequested: the code given to request_exit; nullopt when the shell
  /// asks because the last window closed.
  std::optional<int> exit_code;
  /// ExitRequested: set by the handler to keep running.
  bool prevent_exit = false;
  /// Exit: the program is started again once the handler returns.
  bool restart = false;
};

using SetupHook = std::function<Result<void, std::string>(AppHandle&)>;
using RunEventHandler = std::function<void(AppHandle&, RunEvent&)>;
/// The handler both shells run: the plugins' run-event hooks in plugin
/// order, then `app_handler`.
[[nodiscard]] RunEventHandler with_plugin_run_hooks(const std::vector<ShellPlugin>& plugins,
                                                    RunEventHandler app_handler);
using MenuEventHandler = std::function<void(AppHandle&, const std::string& item_id)>;
using WindowEventHandler = std::function<void(AppHandle&, Window&, WindowEvent&)>;
/// Told of a URL the shell refused to open in a window: a top-level
/// navigation of window "main" away from the embedded interface, or any
/// page's request for a new window. It may open the URL elsewhere (the user's
/// browser); the window stays where it is. Runs on the GTK thread.
using NavigationRefusedHandler =
    std::function<void(AppHandle&, const std::string& window_label, const std::string& url)>;

/// Everything the builder collects; both implementations consume it.
struct AppDescription {
  std::vector<ShellPlugin> plugins;
  SetupHook setup;
  CommandHandler invoke_handler;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  MenuEventHandler on_menu_event;
  WindowEventHandler on_window_event;
  NavigationRefusedHandler on_navigation_refused;
};

class App {
 public:
  virtual ~App() = default;
  [[nodiscard]] virtual AppHandle& handle() = 0;
  /// Runs the event loop until exit; returns the exit code.
  virtual int run(RunEventHandler on_run_event) = 0;
};

class AppBuilder {
 public:
  /// Registers a shell plugin; a name registered before is refused at build.
  AppBuilder& plugin(ShellPlugin plugin);
  AppBuilder& setup(SetupHook hook);
  /// The dispatcher of every command not addressed to a shell plugin.
  AppBuilder& invoke_handler(CommandHandler handler);
  /// An asynchronous URL scheme of every web view.
  AppBuilder& register_async_scheme(std::string scheme, SchemeHandler handler);
  AppBuilder& on_menu_event(MenuEventHandler handler);
  AppBuilder& on_window_event(WindowEventHandler handler);
  /// Without one, a refused URL is only logged.
  AppBuilder& on_navigation_refused(NavigationRefusedHandler handler);

  /// Builds the GTK application. Fails (no crash) when GTK cannot open a
  /// display, when two plugins share a name, or when a plugin's init fails.
  /// Call on the thread that will run the event loop.
  [[nodiscard]] Result<std::unique_ptr<App>, std::string> build(AppContext context) &&;

  [[nodiscard]] AppDescription take_description() && { return std::move(description_); }

 private:
  AppDescription description_;
};

}  // namespace vorn::shell
