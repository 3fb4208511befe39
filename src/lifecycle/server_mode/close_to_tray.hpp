#pragma once
// The close-to-tray setting: the key "closeToTray" (a JSON boolean) of the
// store file "vorn-native-settings.json", and the command that changes it.

#include "commands/dispatcher.hpp"
#include "vorn/shell/core/app_handle.hpp"

namespace vorn::server_mode {

inline constexpr const char* kSettingsFile = "vorn-native-settings.json";
inline constexpr const char* kCloseToTrayKey = "closeToTray";

/// The stored setting: false when the file cannot be opened, the key is
/// missing or its value is not a boolean.
[[nodiscard]] bool read_close_to_tray(shell::AppHandle& app);

/// Command `set_close_to_tray` (GTK thread): sets the flag first, stores the
/// setting, then creates or removes the tray icon. Replies null, or the
/// failure's text (the flag keeps the new value).
[[nodiscard]] commands::Outcome set_close_to_tray(shell::AppHandle& app, bool enabled);

}  // namespace vorn::server_mode
