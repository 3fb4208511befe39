/*
 * Answers the interface's settings and environment commands. Saving the appearance is the one that
 * touches the disk; the environment replies are built from constants and the package version, and
 * a restart is handed on to the shell. The handlers share no mutable state and need no order
 * between them.
 */
#include "commands/settings_commands.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "vorn/base/syscall.hpp"
#include "vorn/log/log.hpp"

namespace vorn::commands {

namespace fs = std::filesystem;

namespace {
vorn::log::Logger kLifecycleLog("Vorn::app_lifecycle");

constexpr const char* kPlatform = "linux";
constexpr const char* kArch = "x64";

// Platforms reported with native playback. kPlatform is "linux", so app_environment gets false.
bool native_playback_platform(std::string_view platform) {
  return platform == "ios" || platform == "macos" || platform == "android" || platform == "windows";
}
}  // namespace

Outcome save_appearance_settings(shell::AppHandle& app, const std::string& theme, const std::string& color_scheme) {
  auto dir = app.app_data_dir();
  if (!dir) return fail_text("Failed to get app data dir: " + dir.error());
  std::error_code ec;
  // A directory that already exists is not an error here, so repeated saves pass.
  fs::create_directories(*dir, ec);
  if (ec) return fail_text("Failed to create app data dir: " + ec.message());
  nlohmann::ordered_json doc = {{"theme", theme}, {"colorScheme", color_scheme}};
  std::ofstream out(*dir / kAppearanceSettingsFile, std::ios::binary | std::ios::trunc);
  // The replace handler turns invalid UTF-8 in either string into U+FFFD; the default handler
  // would make dump throw.
  if (out) out << doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The stream buffers its output, so without this flush a failed write could surface only in the
  // destructor, after the check below.
  out.flush();
  if (!out) {
    int err = errno;
    return fail_text("Failed to write appearance settings: " + errno_text(err));
  }
  return nullptr;
}

Outcome set_window_background_color(const std::shared_ptr<shell::Window>&, double, double, double) {
  return nullptr;
}

nlohmann::ordered_json app_environment(const std::string& app_version) {
  std::string platform = kPlatform;
  std::string arch = kArch;
  nlohmann::ordered_json env;
  env["platform"] = platform;
  env["arch"] = arch;
  // Gives "linux-x64" with the constants above.
  env["identifier"] = platform + "-" + arch;
  env["buildFlavor"] = "standalone";
  env["isTelevision"] = false;
  env["deviceClass"] = "desktop";
  env["pluginLoading"] = "dynamic";
  env["bundledPlugins"] = nlohmann::ordered_json::array();
  env["nativePlaybackEnabled"] = native_playback_platform(platform);
  env["updaterEnabled"] = true;
  env["canInstallPlugins"] = true;
  env["appVersion"] = app_version;
  return env;
}

Outcome get_app_environment(shell::AppHandle& app) {
  return app_environment(app.context().package.version);
}

Outcome get_device_ui_mode(shell::AppHandle&) {
  Json mode;
  mode["ui_mode_type"] = "normal";
  mode["is_television"] = false;
  return mode;
}

Outcome restart_app(shell::AppHandle& app) {
  kLifecycleLog.info("🔄 Restart requested from the UI");
  app.request_restart();
  return nullptr;
}

}  // namespace vorn::commands
