/*
 * Keeps the close-to-tray choice in step across three places: the flag in ServerModeState, the
 * settings store and the tray icon.
 */
#include "lifecycle/server_mode/close_to_tray.hpp"

#include <nlohmann/json.hpp>

#include "lifecycle/server_mode/state.hpp"
#include "lifecycle/server_mode/tray.hpp"
#include "vorn/shell/core/kv_store.hpp"

namespace vorn::server_mode {

bool read_close_to_tray(shell::AppHandle& app) {
  auto store = app.open_store(kSettingsFile);
  if (!store) return false;
  auto value = (*store)->get(kCloseToTrayKey);
  // The type is checked first because get<bool> throws on any other JSON type.
  return value && value->is_boolean() && value->get<bool>();
}

commands::Outcome set_close_to_tray(shell::AppHandle& app, bool enabled) {
  auto state = app.try_state<ServerModeState>();
  if (!state) return commands::fail_text("server mode is not initialized");
  state->close_to_tray = enabled;
  auto store = app.open_store(kSettingsFile);
  if (!store) return commands::fail_text(store.error());
  (*store)->set(kCloseToTrayKey, enabled);
  // A failed save returns before the tray step, so the icon stays as it was.
  if (auto saved = (*store)->save(); !saved) return commands::fail_text(saved.error());
  if (enabled) {
    if (auto tray = ensure_tray_icon(app); !tray) return commands::fail_text(tray.error());
  } else {
    remove_tray_icon(*state);
  }
  return nullptr;
}

}  // namespace vorn::server_mode
