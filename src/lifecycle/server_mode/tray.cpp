/*
 * Keeps at most one tray icon in the managed state's slot, with the tray lock deciding between
 * building, reading and removing it. Menu choices come back through the handler installed at
 * creation, which either restores the window or marks the exit and requests it. Removal empties
 * the slot, so a later ensure call builds a fresh icon.
 */
#include "lifecycle/server_mode/tray.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "lifecycle/server_mode/server_mode.hpp"
#include "vorn/base/panic.hpp"
#include "vorn/log/log.hpp"

namespace vorn::server_mode {

namespace {

const vorn::log::Logger kTrayLog("Vorn::server_mode");

using TrayGuard = rt::PoisonMutex<std::shared_ptr<shell::TrayIcon>>::Guard;

// A poisoned tray lock ends the process: the slot may hold a half-built icon.
TrayGuard lock_tray(ServerModeState& state) {
  auto guard = state.tray.lock();
  if (!guard) vorn::panic(guard.error().message());
  return std::move(*guard);
}

// Open, a greyed status line, and Quit, with separators between them.
std::vector<shell::MenuEntry> tray_menu() {
  auto open = shell::MenuEntry::item(kTrayOpenId, "Open Vorn");
  auto status = shell::MenuEntry::item(kTrayStatusId, "Vorn is running in the background", false);
  auto quit = shell::MenuEntry::item(kTrayQuitId, "Quit Vorn");
  auto first_separator = shell::MenuEntry::separator();
  auto second_separator = shell::MenuEntry::separator();
  return {std::move(open), std::move(first_separator), std::move(status), std::move(second_separator),
          std::move(quit)};
}

}  // namespace

Result<void, std::string> ensure_tray_icon(shell::AppHandle& app) {
  auto state = app.state<ServerModeState>();
  auto tray = lock_tray(*state);
  if (*tray) return {};

  shell::TrayConfig config;
  config.id = kTrayId;
  config.menu = tray_menu();
  config.tooltip = kTrayTooltip;
  config.menu_on_left_click = true;
  // The handler keeps a reference to the application, so the application must outlive the icon.
  config.on_menu_event = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  config.on_icon_event = &on_tray_icon_event;
  // A default icon of width 0 counts as none, and the config then keeps its own icon value.
  if (const auto& icon = app.context().default_icon; icon.width > 0) config.icon = icon;
  // On failure this returns with the slot still empty, so a later call can try again.
  VORN_TRY(auto created, app.create_tray(std::move(config)));

  *tray = std::move(created);
  kTrayLog.info("tray icon created");
  return {};
}

bool tray_icon_shown(ServerModeState& state) {
  std::shared_ptr<shell::TrayIcon> icon;
  {
    auto tray = lock_tray(state);
    // The copied pointer keeps the icon alive after the lock is released, even if a removal
    // empties the slot meanwhile.
    icon = *tray;
  }
  return icon && icon->is_shown();
}

void remove_tray_icon(ServerModeState& state) {
  std::shared_ptr<shell::TrayIcon> taken;
  {
    auto tray = lock_tray(state);
    // Emptying the slot under the lock lets just one of two overlapping removals get the icon; the
    // removal itself runs unlocked.
    taken = std::exchange(*tray, nullptr);
  }
  if (!taken) return;
  taken->remove();
  kTrayLog.info("tray icon removed");
}

void on_tray_menu_event(shell::AppHandle& app, const std::string& item_id) {
  if (item_id == kTrayOpenId) {
    restore_from_server_mode(app);
  } else if (item_id == kTrayQuitId) {
    // Set before the exit is requested, so a window close it causes cannot enter server mode.
    app.state<ServerModeState>()->shutting_down = true;
    app.request_exit(0);
  }
}

void on_tray_icon_event(shell::TrayIcon&, const shell::TrayIconEvent&) {}

}  // namespace vorn::server_mode
