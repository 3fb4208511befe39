#pragma once
// The shipped permission configuration, compiled into the program.
//
// Every JSON file under capabilities/permissions/ (one manifest per plugin)
// and capabilities/capabilities/ (the grants of a window) is embedded at build
// time; nothing is read from disk at run time.

#include <span>
#include <string_view>

namespace vorn::capabilities {

struct ConfigFile {
  /// Path relative to the configuration folder: "permissions/dialog.json",
  /// "capabilities/default.json".
  std::string_view path;
  std::string_view text;
};

/// The embedded files, in ascending order of path.
[[nodiscard]] std::span<const ConfigFile> embedded_config_files();

}  // namespace vorn::capabilities
