#pragma once
// Settings and environment replies of the interface, and the restart request.

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "commands/dispatcher.hpp"
#include "vorn/shell/core/app_handle.hpp"

namespace vorn::commands {

inline constexpr const char* kAppearanceSettingsFile = "appearance-settings.json";

/// Writes {"theme","colorScheme"} compactly to "appearance-settings.json" in
/// the application data directory; replies null.
[[nodiscard]] Outcome save_appearance_settings(shell::AppHandle& app, const std::string& theme,
                                               const std::string& color_scheme);

/// Accepts the colour and changes nothing; replies null.
[[nodiscard]] Outcome set_window_background_color(const std::shared_ptr<shell::Window>& window, double red,
                                                  double green, double blue);

/// The `AppEnvironment` object of this build; `app_version` is the package version.
[[nodiscard]] nlohmann::ordered_json app_environment(const std::string& app_version);
[[nodiscard]] Outcome get_app_environment(shell::AppHandle& app);

/// {"ui_mode_type":"normal","is_television":false}.
[[nodiscard]] Outcome get_device_ui_mode(shell::AppHandle& app);

/// Asks the shell to exit and start the program again; replies null.
[[nodiscard]] Outcome restart_app(shell::AppHandle& app);

}  // namespace vorn::commands
