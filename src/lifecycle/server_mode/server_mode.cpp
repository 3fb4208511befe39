#include "lifecycle/server_mode/server_mode.hpp"

#include <memory>
#include <system_error>
#include <thread>

#include "lifecycle/server_mode/close_to_tray.hpp"
#include "lifecycle/server_mode/tray.hpp"
#include "vorn/log/log.hpp"

namespace vorn::server_mode {

namespace {

const vorn::log::Logger kServerModeLog("Vorn::server_mode");

// The window whose close enters server mode, and which comes back from it.
constexpr const char* kMainLabel = "main";

// Posts the teardown back to the main thread from a thread of its own, so it
// runs after the close request being handled has returned: a window is never
// destroyed from inside its own close request.
void server_mode_close_thread(shell::AppHandle& app) {
  app.post_main([&app] { teardown_main_window(app); });
}

}  // namespace

void init_server_mode(shell::AppHandle& app) {
  auto state = std::make_shared<ServerModeState>();
  state->close_to_tray = read_close_to_tray(app);
  app.manage(state);
  if (!state->close_to_tray) return;
  if (auto tray = ensure_tray_icon(app); !tray) {
    kServerModeLog.warn("failed to create tray icon at startup: {}", tray.error());
  }
}

bool enter_server_mode(shell::AppHandle& app) {
  // Before the setup hook registered the state nothing keeps the window.
  auto state = app.try_state<ServerModeState>();
  if (!state || state->shutting_down || !state->close_to_tray) return false;
  if (auto tray = ensure_tray_icon(app); !tray) {
    kServerModeLog.warn("tray unavailable, closing normally instead of server mode: {}", tray.error());
    return false;
  }
  // An icon made while a host was there is nowhere once the host has gone:
  // staying would leave a process with no window and no icon.
  if (!tray_icon_shown(*state)) {
    kServerModeLog.warn("tray icon not shown (the tray host has gone), closing normally instead of server mode");
    return false;
  }
  state->in_server_mode = true;
  kServerModeLog.info("entering server mode (destroying webview, server keeps running)");
  // The previous one ended long ago: its one act is a post.
  if (state->close_thread.joinable()) state->close_thread.join();
  try {
    state->close_thread = std::thread(server_mode_close_thread, std::ref(app));
  } catch (const std::system_error& e) {
    // Without the thread the window cannot be torn down later: it closes now.
    state->in_server_mode = false;
    kServerModeLog.warn("cannot start the thread that tears the window down, closing normally: {}", e.what());
    return false;
  }
  return true;
}

void teardown_main_window(shell::AppHandle& app) {
  // Gone when the application is being torn down: nothing to do then.
  auto state = app.try_state<ServerModeState>();
  if (!state) return;
  if (!state->in_server_mode) {
    kServerModeLog.info("server mode cancelled before teardown; keeping window");
    return;
  }
  auto window = app.get_window(kMainLabel);
  if (!window) return;
  // Destroying cannot fail in this shell: the window goes at once.
  window->destroy();
}

void restore_from_server_mode(shell::AppHandle& app) {
  if (auto state = app.try_state<ServerModeState>()) state->in_server_mode = false;
  app.post_main([&app] { recreate_main_window(app); });
}

void recreate_main_window(shell::AppHandle& app) {
  if (auto window = app.get_window(kMainLabel)) {
    window->unminimize();
    window->show();
    window->set_focus();
    return;
  }
  const auto& windows = app.context().windows;
  if (windows.empty()) {
    kServerModeLog.error("no window config found; cannot restore window");
    return;
  }
  // The first definition, whatever its label.
  shell::WindowConfig config = windows.front();
  auto window = app.create_window(config);
  if (!window) {
    kServerModeLog.error("failed to recreate main window: {}", window.error());
    return;
  }
  kServerModeLog.info("main window recreated from server mode");
  (*window)->set_focus();
}

}  // namespace vorn::server_mode
