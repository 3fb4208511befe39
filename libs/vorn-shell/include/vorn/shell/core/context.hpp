#pragma once
// The fixed description of the application that the shell needs before it
// opens anything. Assembled once at start-up (the application's
// generate_context) and handed to AppBuilder::build.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vorn/shell/core/assets.hpp"
#include "vorn/shell/core/ipc.hpp"

namespace vorn::shell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // page of the embedded files
  std::string title;
  int width = 800;
  int height = 600;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool incognito = false;
  bool drag_drop = true;
  bool create = true;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string crate_name;  // first component of log targets ("Vorn")
};

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct AppContext {
  std::string product_name;
  std::string executable_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::vector<std::string> capabilities;  // names in force ("default")
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  /// Plugin name -> configuration.
  std::map<std::string, nlohmann::json> plugin_config;
  PackageInfo package;
  WindowIcon default_icon;
  EmbeddedAssets assets;
  /// Scripts injected at document start into every page's top frame, in order.
  std::vector<std::string> init_scripts;
  /// Builds the capability check; the shell calls it once, off the GTK
  /// thread, when the app is built. Empty: only local pages of "main" may
  /// call, and every call is admitted with an empty grant.
  std::function<CapabilityCheck()> build_capability_check;
};

}  // namespace vorn::shell
